// oneTBB cancelling a batch: a task_group fed from this thread, cancel()
// then wait(). The cancelled tasks still queued are taken and skipped
// without running (by this thread inside wait(), and by the workers), and
// wait() returns once the running ones end. This thread works in a
// task_arena with one slot kept for it and CancelWorkers for workers (the
// implicit arena would have as many slots as processors, this thread's
// included); the scheduler is sized to match, and finalized (its threads
// joined) at the end, as for the pools' measurements (peers/TbbSystem.cpp).
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "groups/Groups.h"
#include "groups/HeldItems.h"

namespace velmora::bench {
namespace {

// Inside the arena.
double CancelOnce(THeldItems& Held) {
    tbb::task_group Batch;
    Held.Reset();
    // The workers steal the oldest tasks first: these two.
    for (std::int32_t I = 0; I < CancelWorkers; ++I) Batch.run([&Held] { Held.Hold(); });
    try {
        Held.WaitRunning(CancelWorkers);
    } catch (...) {
        // The group's destructor would wait for the held tasks.
        Batch.cancel();
        Held.Release();
        Batch.wait();
        throw;
    }
    for (std::int64_t I = 0; I < CancelQueued; ++I) Batch.run([] {});

    const std::int64_t Begin = NowNs();
    Batch.cancel();
    Held.Release();
    const tbb::task_group_status Status = Batch.wait();
    const std::int64_t End = NowNs();

    if (Status != tbb::canceled)
        throw std::runtime_error("group cancel: the tbb task_group was not cancelled");
    return static_cast<double>(End - Begin);
}

double CancelNs(const TConfig& Config) {
    tbb::task_scheduler_handle Handle(tbb::attach{});
    auto Control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                         static_cast<std::size_t>(CancelWorkers) + 1);
    auto Arena = std::make_unique<tbb::task_arena>(CancelWorkers + 1, 1);
    THeldItems Held;
    std::vector<double> Samples;
    Arena->execute([&] {
        CancelOnce(Held);  // untimed: the threads exist, the memory is the process's
        for (std::int32_t S = 0; S < Config.GroupCancelSamples; ++S) Samples.push_back(CancelOnce(Held));
    });
    Arena.reset();
    Control.reset();
    (void)tbb::finalize(Handle, std::nothrow);
    return Median(Samples);
}

}  // namespace

TGroupSystem TbbGroups() { return {"tbb", nullptr, &CancelNs}; }

}  // namespace velmora::bench
