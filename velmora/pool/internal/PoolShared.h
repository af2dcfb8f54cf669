// TPoolShared: what a pool shares with its workers besides the three queues.
//
// Owned by the pool; each worker reaches it through its settings and must not
// outlive it (the pool stops its workers before its members go). Each part
// says which thread touches what.
#pragma once

#include <atomic>
#include <cstdint>

#include <velmora/platform/Object.h>
#include <velmora/pool/internal/LostReports.h>
#include <velmora/pool/internal/OwnerWakeUp.h>
#include <velmora/pool/internal/SpareMarkers.h>
#include <velmora/pool/internal/WorkCount.h>

namespace velmora {

struct TPoolShared {
    explicit TPoolShared(TObject* Pool) : OwnerWakeUp(Pool) {}
    TPoolShared(const TPoolShared&) = delete;
    TPoolShared& operator=(const TPoolShared&) = delete;

    // Markers the result drain has counted, for the workers to use again.
    TMarkerStock SpareMarkers;
    // The owner's wake-up callback and blocking wait.
    TOwnerWakeUp OwnerWakeUp;

    // The count behind WorkLeft(), with the counts the workers hand over.
    TWorkCount WorkCount;

    // Set by CancelAll: a work item whose place in the order of takes from
    // the work queue (TakeOldest's Position) lies below it was taken
    // before the last CancelAll removed the queue, and so was cancelled
    // while running. Only grows. Read by workers once per item.
    alignas(64) std::atomic<std::uint64_t> CancelledBelow{0};

    // Whether the pool has an error handler: a worker whose callback threw
    // keeps the exception for the owner when it is set, and drops it
    // otherwise. Set by the owner whenever the handler changes; read by a
    // worker only when its callback has thrown.
    std::atomic<bool> ErrorsWanted{false};

    // Reports that could not be queued for want of memory, for the owner's
    // next result drain (or Clear).
    TLostReports LostReports;
};

}  // namespace velmora
