// TPoolShared: what a pool shares with its workers besides the three queues.
//
// Owned by the pool; each worker reaches it through its settings and must not
// outlive it (the pool stops its workers before its members go). The atomics
// here are touched on the busy path only where a comment says so, and then
// once per item at most.
#pragma once

#include <atomic>
#include <cstdint>

#include <velmora/platform/Object.h>
#include <velmora/pool/internal/OwnerWakeUp.h>
#include <velmora/pool/internal/SpareMarkers.h>

namespace velmora {

struct TPoolShared {
    explicit TPoolShared(TObject* Pool) : OwnerWakeUp(Pool) {}
    TPoolShared(const TPoolShared&) = delete;
    TPoolShared& operator=(const TPoolShared&) = delete;

    // Markers the result drain has counted, for the workers to use again.
    TMarkerStock SpareMarkers;
    // The owner's wake-up callback and blocking wait.
    TOwnerWakeUp OwnerWakeUp;

    // Counts that workers raise and the owner takes over (exchange with 0)
    // into its own counter of outstanding work. On a cache line of their own.
    //
    // Follow-up work items that worker callbacks queued. Raised before the
    // item is queued, and so before the marker of the item whose callback
    // queued it: the owner takes them over before it counts that marker,
    // so the counter never reaches zero while follow-up work is queued.
    alignas(64) std::atomic<std::int64_t> FollowUpsQueued{0};
    // Items taken by a worker that reports no progress: no marker will ever
    // answer them. Taken over only by Clear (without progress reporting the
    // counter only rises until Clear), so that Clear leaves it truthful
    // whatever order the settings were changed in.
    std::atomic<std::int64_t> TakenUnanswered{0};
    // Items whose marker could not be queued (memory ran out): taken over by
    // every drain of the results, which counts them done.
    std::atomic<std::int64_t> MarkersLost{0};

    // Set by CancelAll: a work item whose place in the order of takes from
    // the work queue (TakeForDrain's Position) lies below it was taken
    // before the last CancelAll removed the queue, and so was cancelled
    // while running. Only grows. Read by workers once per item.
    std::atomic<std::uint64_t> CancelledBelow{0};
};

}  // namespace velmora
