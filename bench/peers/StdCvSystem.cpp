// The plain pool every C++ programmer writes first (common/StdCvPool.h).
#include "common/StdCvPool.h"
#include "peers/PeerBench.h"
#include "peers/Systems.h"

namespace velmora::bench {

TSystem StdCvSystem() {
    return {"std_cv", &PeerRoundtripNsPerItem<TStdCvPool>, &PeerWakeupNs<TStdCvPool>,
            &PeerStopIdleNs<TStdCvPool>, &PeerIdleWorkerWakeupsPerS<TStdCvPool>};
}

}  // namespace velmora::bench
