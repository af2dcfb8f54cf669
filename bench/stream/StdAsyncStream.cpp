// std::async: two asynchronous tasks (one thread each, as std::launch::async
// gives) take the items in turn from a shared counter and push each result
// into the owner's inbox; the futures, got at the end, carry any exception.
// (One std::async per item would start a thread per item.)
#include <atomic>
#include <future>

#include "stream/Stream.h"
#include "stream/StreamInbox.h"

namespace velmora::bench {
namespace {

double CpuNsPerItem(const TConfig& Config) {
    return MeasureStream("std_async", Config, [](std::int64_t Items, TStreamTally& Tally) {
        TStreamInbox Inbox;
        std::atomic<std::int64_t> Next{0};
        auto Worker = [&] {
            for (std::int64_t I = Next.fetch_add(1); I < Items; I = Next.fetch_add(1))
                Inbox.Push({I, ItemWork(static_cast<std::uint64_t>(I))});
        };
        std::future<void> Workers[StreamWorkers];
        for (auto& W : Workers) W = std::async(std::launch::async, Worker);
        ConsumeStream(Inbox, Items, Tally);
        for (auto& W : Workers) W.get();
    });
}

}  // namespace

TStreamSystem StdAsyncStream() { return {"std_async", &CpuNsPerItem}; }

}  // namespace velmora::bench
