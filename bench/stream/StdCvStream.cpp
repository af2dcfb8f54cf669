// The plain condition-variable pool (common/StdCvPool.h): one task per item,
// each pushing its result into the owner's inbox.
#include "common/StdCvPool.h"
#include "stream/Stream.h"
#include "stream/StreamInbox.h"

namespace velmora::bench {
namespace {

double CpuNsPerItem(const TConfig& Config) {
    TStdCvPool Pool(StreamWorkers);
    TStreamInbox Inbox;
    const double PerItem = MeasureStream("std_cv", Config, [&](std::int64_t Items, TStreamTally& Tally) {
        for (std::int64_t I = 0; I < Items; ++I)
            Pool.Post([&Inbox, I] { Inbox.Push({I, ItemWork(static_cast<std::uint64_t>(I))}); });
        ConsumeStream(Inbox, Items, Tally);
    });
    Pool.Stop();
    return PerItem;
}

}  // namespace

TStreamSystem StdCvStream() { return {"std_cv", &CpuNsPerItem}; }

}  // namespace velmora::bench
