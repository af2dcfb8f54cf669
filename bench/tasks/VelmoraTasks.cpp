// This pool's typed layer, used as an application uses it: Submit with a
// continuation that takes the task's value, drained on the owner's thread
// as the plain round trip drains (peers/VelmoraSystem.cpp); and a
// fire-and-forget coroutine that co_awaits Async from a Qt event loop, the
// Qt adapter TPoolEvents delivering.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <velmora/pool/Velmora2.h>
#include <velmora/qtevents/PoolEvents.h>
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Outcome.h>
#include <velmora/tasks/Task.h>
#include "common/AllocationCount.h"
#include "common/VelmoraPool.h"
#include "delivery/QtLoop.h"
#include "peers/PeerBench.h"
#include "tasks/Tasks.h"

namespace velmora::bench {
namespace {

using TItemValue = std::unique_ptr<TRoundtripItem>;

// As the plain round trip: every task queued, then the owner drains,
// yielding whenever a drain found nothing. Each task's item comes back as
// its value and is freed here, by the continuation.
void TypedRoundtrip(TVelmora2& Pool, std::int64_t Items) {
    std::int64_t Taken = 0;
    for (std::int64_t I = 0; I < Items; ++I) {
        Submit(
            Pool, [Item = TItemValue(new TRoundtripItem{I})]() mutable { return std::move(Item); },
            [&Taken](TOutcome<TItemValue> Outcome) {
                // The item goes with the value, at the end of the statement.
                if (std::move(Outcome).Get()) ++Taken;
            });
    }
    DrainResultsUntil(Pool, [&Pool] { return Pool.WorkFinished(); });
    // The figure is only worth something if every continuation took its value.
    if (Taken != Items) throw std::runtime_error("velmora: a typed task's continuation did not run");
}

double TypedRoundtripNsPerItem(const TConfig& Config) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);  // the warm-up's plain items only
    const double PerItem =
        SecondRoundNsPerItem(Config.RoundtripItems, [&] { TypedRoundtrip(Pool, Config.RoundtripItems); });
    Pool.Stop();
    return PerItem;
}

}  // namespace

double VelmoraTypedAllocationsPerTask(const TConfig& Config) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    const std::int64_t Items = Config.RoundtripItems;
    std::int64_t Sum = 0;
    auto QueueBatch = [&] {
        for (std::int64_t I = 0; I < Items; ++I)
            Submit(
                Pool, [I] { return I; }, [&Sum](TOutcome<std::int64_t> Outcome) { Sum += Outcome.Get(); });
    };
    GrowQueuesToBatch(Pool, Items, QueueBatch);
    DrainResultsUntil(Pool, [&Pool] { return Pool.WorkFinished(); });
    Sum = 0;
    std::int64_t Counted = 0;
    {
        const TAllocationCount Count;
        QueueBatch();
        DrainResultsUntil(Pool, [&Pool] { return Pool.WorkFinished(); });
        Counted = Count.SoFar();
    }
    if (Sum != Items * (Items - 1) / 2) throw std::runtime_error("typed allocations: a value was lost");
    Pool.Stop();
    return static_cast<double>(Counted) / static_cast<double>(Items);
}

namespace {

// One sample: started by the sampler's timer on this thread, resumed by the
// Qt adapter's slice on this thread.
TFireAndForget AwaitOnce(TVelmora2& Pool, TDeliverySampler& Sampler) {
    const std::int64_t Begin = NowNs();
    co_await Async(Pool, [] { return 1; });
    Sampler.Delivered(Begin);
}

void AwaitResumeNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    TDeliverySampler Sampler(Config.DeliverSamples, 1, 4, Random, Samples);
    // Goes before the pool is stopped.
    std::optional<TPoolEvents> Events(std::in_place, Pool);
    Sampler.Run([&Pool, &Sampler] { AwaitOnce(Pool, Sampler); });
    Events.reset();
    Pool.Stop();
}

}  // namespace

TTaskSystem VelmoraTasks() { return {"velmora", &TypedRoundtripNsPerItem, &AwaitResumeNs}; }

}  // namespace velmora::bench
