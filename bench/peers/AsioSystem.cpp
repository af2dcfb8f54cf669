// Boost.Asio's thread_pool (common/AsioPool.h).
#include "common/AsioPool.h"
#include "peers/PeerBench.h"
#include "peers/Systems.h"

namespace velmora::bench {

TSystem AsioSystem() {
    return {"asio", &PeerRoundtripNsPerItem<TAsioPool>, &PeerWakeupNs<TAsioPool>, &PeerStopIdleNs<TAsioPool>,
            &PeerIdleWorkerWakeupsPerS<TAsioPool>};
}

}  // namespace velmora::bench
