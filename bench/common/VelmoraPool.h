// What every measurement of this pool starts from: a pool with the run's
// worker count, and workers that have all run items before anything is
// timed.
#pragma once

#include <cstdint>
#include <thread>

#include <velmora/pool/Velmora2.h>
#include "common/Harness.h"

namespace velmora::bench {

class TBenchWork : public TObject {};

inline void Configure(TVelmora2& Pool, const TConfig& Config) {
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(Config.Threads);
}

// Drained here, before a handler or the event-loop adapter is in place.
inline void Warm(TVelmora2& Pool, const TConfig& Config) {
    for (std::int32_t I = 0; I < 64 * Config.Threads; ++I) Pool.AddWork(new TBenchWork);
    while (!Pool.WorkFinished()) Pool.CheckIncomingResults();
}

// Configured, started and warmed, with a worker callback that answers each
// item with the item itself: one object per item, made and freed on the
// submitting thread (tasks never reach the callback).
inline void StartEchoPool(TVelmora2& Pool, const TConfig& Config) {
    Configure(Pool, Config);
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = Data;
        Data = nullptr;
    });
    Pool.Start();
    Warm(Pool, Config);
}

// The owner's side of every round trip of this pool: drains results until
// Done(), yielding the processor whenever a drain moved nothing (as every
// system's owner does here: on two cores, an owner that spins without
// yielding takes the core a worker needs).
template <class TDone>
void DrainResultsUntil(TVelmora2& Pool, TDone&& Done) {
    for (;;) {
        const std::intptr_t Before = Pool.WorkLeft();
        Pool.CheckIncomingResults();
        if (Done()) break;
        if (Pool.WorkLeft() == Before) std::this_thread::yield();
    }
}

// For a figure counted over one batch after warm-up: queues a batch with
// QueueBatch() while the workers are held back, then lets them run and waits
// until every item has reported, so that both queues grow to the whole batch
// (as in a program that has queued its largest batch once), the most a batch
// of Items can need whatever the pace of the workers and the owner. The
// caller drains it afterwards.
template <class TQueueBatch>
void GrowQueuesToBatch(TVelmora2& Pool, std::int64_t Items, TQueueBatch&& QueueBatch) {
    Pool.Stop();
    const std::uint64_t DoneBefore = Pool.Statistics().Done;
    QueueBatch();
    Pool.Start();
    while (Pool.Statistics().Done < DoneBefore + static_cast<std::uint64_t>(Items)) std::this_thread::yield();
}

}  // namespace velmora::bench
