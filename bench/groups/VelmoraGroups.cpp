// This pool's work groups, used as an application uses them: items added
// through a TWorkGroup made for the batch, the owner draining (or blocked in
// WaitUntilFinished) until the group's finished callback has run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include "common/AllocationCount.h"
#include "common/VelmoraPool.h"
#include "groups/Groups.h"
#include "groups/HeldItems.h"

namespace velmora::bench {
namespace {

// The round trip of peers/VelmoraSystem.cpp, the owner yielding whenever a
// drain found nothing, with every item in one new group and the finished
// callback, rather than WorkFinished(), ending the wait.
void GroupRoundtrip(TVelmora2& Pool, std::int64_t Items) {
    TWorkGroup Group(Pool);
    bool Finished = false;
    Group.SetOnFinished([&Finished](TWorkGroup&) { Finished = true; });
    for (std::int64_t I = 0; I < Items; ++I) Group.AddWork(new TBenchWork);
    DrainResultsUntil(Pool, [&Finished] { return Finished; });
    // The figure is only worth something if the group saw every item done.
    if (Group.Counts().Done != static_cast<std::uint64_t>(Items) || !Pool.WorkFinished())
        throw std::runtime_error("group round trip: the group finished without every item done");
}

double GroupRoundtripNsPerItem(const TConfig& Config) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    const double PerItem =
        SecondRoundNsPerItem(Config.RoundtripItems, [&] { GroupRoundtrip(Pool, Config.RoundtripItems); });
    Pool.Stop();
    return PerItem;
}

// An item of the cancelled batch: the first CancelWorkers hold their
// workers, the rest would do nothing.
class TCancelItem : public TObject {
public:
    explicit TCancelItem(bool AHeld) noexcept : Held(AHeld) {}
    const bool Held;
};

// One sample: the nanoseconds from just before Cancel() to the finished
// callback's entry.
double CancelOnce(TVelmora2& Pool, THeldItems& Held) {
    TWorkGroup Group(Pool);
    std::int64_t FinishedAt = 0;
    Group.SetOnFinished([&FinishedAt](TWorkGroup&) { FinishedAt = NowNs(); });
    Held.Reset();
    for (std::int32_t I = 0; I < CancelWorkers; ++I) Group.AddWork(new TCancelItem(true));
    Held.WaitRunning(CancelWorkers);
    for (std::int64_t I = 0; I < CancelQueued; ++I) Group.AddWork(new TCancelItem(false));

    const std::int64_t Begin = NowNs();
    const std::int32_t Removed = Group.Cancel();
    Held.Release();
    const bool Finished = Group.WaitUntilFinished(std::chrono::seconds(10));

    if (!Finished || FinishedAt == 0 || Removed != CancelQueued)
        throw std::runtime_error("group cancel: the group did not finish as cancelled");
    return static_cast<double>(FinishedAt - Begin);
}

double CancelNs(const TConfig& Config) {
    THeldItems Held;
    TVelmora2 Pool;
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(CancelWorkers);
    Pool.SetThreadWorkerCallback([&Held](TVelmoraThread*, TObject*, TObject*& Data, TObject*&) {
        if (static_cast<TCancelItem*>(Data)->Held) Held.Hold();
    });
    Pool.Start();
    CancelOnce(Pool, Held);  // untimed: the memory is the process's from now on
    std::vector<double> Samples;
    for (std::int32_t S = 0; S < Config.GroupCancelSamples; ++S) Samples.push_back(CancelOnce(Pool, Held));
    Pool.Stop();
    return Median(Samples);
}

}  // namespace

double VelmoraGroupAllocationsPerItem(const TConfig& Config) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    const std::int64_t Items = Config.RoundtripItems;
    std::int64_t Counted = 0;
    for (const bool WarmUp : {true, false}) {
        // The items are made before anything is counted.
        std::vector<std::unique_ptr<TBenchWork>> Work;
        for (std::int64_t I = 0; I < Items; ++I) Work.push_back(std::make_unique<TBenchWork>());
        TWorkGroup Group(Pool);
        bool Finished = false;
        Group.SetOnFinished([&Finished](TWorkGroup&) { Finished = true; });
        auto QueueBatch = [&] {
            for (auto& Item : Work) Group.AddWork(Item.release());
        };
        if (WarmUp) {
            GrowQueuesToBatch(Pool, Items, QueueBatch);
            DrainResultsUntil(Pool, [&Finished] { return Finished; });
            continue;
        }
        const TAllocationCount Count;
        QueueBatch();
        DrainResultsUntil(Pool, [&Finished] { return Finished; });
        Counted = Count.SoFar();
        if (Group.Counts().Done != static_cast<std::uint64_t>(Items))
            throw std::runtime_error("group allocations: the group finished without every item done");
    }
    Pool.Stop();
    return static_cast<double>(Counted) / static_cast<double>(Items);
}

TGroupSystem VelmoraGroups() { return {"velmora", &GroupRoundtripNsPerItem, &CancelNs}; }

}  // namespace velmora::bench
