// TWorkCount: how much work is still out, the count behind WorkLeft().
//
// The invariant: every counted item is settled exactly once. An item is
// counted once, when the owner adds it (Added) or when a worker queues it as
// follow-up work (FollowUpQueued, taken over by the owner later); it is
// settled once, by exactly one of
//   - Withdrawn:         removed from the work queue (CancelAll, Withdraw)
//   - MarkerCounted:     its progress marker reached the result drain
//   - TakeOverLostReports: its report could not be queued (ReportLost)
//   - SettledOnClear:    Clear removed it from the work queue or its marker
//                        from the result queue, or it was taken by a worker
//                        that answers with no marker, once it has ended
//                        (FinishedWithoutMarker)
// So once every item has settled the count is zero, whatever the settings
// were when each item ran.
//
// Two sides. The owner's count is a plain integer, read and written on the
// owner's thread only (the pool checks the thread). The workers raise three
// hand-over counts, atomics on a cache line of their own, which the owner
// takes over (exchange with 0) into its count:
//   - follow-ups queued: taken over before anything settles, so the count
//     never reaches zero while follow-up work is queued or running (a
//     worker raises it before the item is queued, and so before the marker
//     of the item whose callback queued it);
//   - finished without a marker: raised once such an item has ended, and
//     taken over by Clear only (without markers the count only rises until
//     Clear), so that Clear leaves it truthful: an item still running stays
//     counted;
//   - reports lost for want of memory: taken over by the next result drain,
//     which counts those items done.
// No lock: the owner's count is the owner's alone, and each hand-over is one
// atomic exchange. With no follow-up work and no memory shortage, the result
// drain pays one relaxed load per marker besides its own decrement.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

class TWorkCount {
public:
    TWorkCount() = default;
    TWorkCount(const TWorkCount&) = delete;
    TWorkCount& operator=(const TWorkCount&) = delete;

    // Owner's thread only.
    //
    // Items added and not yet settled, the follow-up work the workers have
    // queued so far included (without markers nothing else would take it
    // over until Clear). Wraps in both directions: reads below zero only
    // when markers arrive for work that was never counted.
    std::uint64_t Left() const noexcept {
        return FLeft + static_cast<std::uint64_t>(FFollowUps.load(std::memory_order_relaxed));
    }

    // An item was queued by the owner.
    void Added() noexcept { ++FLeft; }
    // Count queued items were removed from the work queue.
    void Withdrawn(std::uint64_t Count) noexcept {
        // A removed follow-up item may not have been taken over yet (its
        // parent's marker has not been counted); it was counted before it
        // was queued, so its count is in by now.
        TakeOverFollowUps();
        FLeft -= Count;
    }
    // One item's marker was taken from the result queue.
    void MarkerCounted() noexcept {
        TakeOverFollowUps();
        --FLeft;
    }
    // At the start of a result drain: the items whose reports were lost
    // settle now.
    void TakeOverLostReports() noexcept {
        if (FReportsLost.load(std::memory_order_relaxed) == 0) return;
        const auto Lost = static_cast<std::uint64_t>(FReportsLost.exchange(0));
        // Their follow-up work was counted before the loss was.
        TakeOverFollowUps();
        FLeft -= Lost;
    }
    // Clear removed Unqueued work items and Markers markers; every item that
    // finished without a marker and every lost report settle too. Call it after
    // the queues are cleared: a follow-up item the clear removed was counted
    // before it was queued, so its count is in by then.
    void SettledOnClear(std::uint64_t Unqueued, std::uint64_t Markers) noexcept {
        const auto Unanswered = static_cast<std::uint64_t>(FFinishedWithoutMarker.exchange(0));
        const auto Lost = static_cast<std::uint64_t>(FReportsLost.exchange(0));
        TakeOverFollowUps();
        FLeft -= Unqueued + Markers + Unanswered + Lost;
    }

    // Workers' side; thread-safe.
    //
    // A worker is about to queue a follow-up item: counted before it is
    // queued. FollowUpNotQueued takes the count back when queuing failed.
    void FollowUpQueued() noexcept { FFollowUps.fetch_add(1); }
    void FollowUpNotQueued() noexcept { FFollowUps.fetch_sub(1); }
    // A worker that reports no progress has ended an item: no marker will
    // answer it. Counted after the item's follow-up work, which it may have
    // queued; release order, so that a Clear that takes this count over
    // (an acquire) also finds that follow-up count. Only Clear reads it, and
    // one it misses is taken over by the next Clear. (On x86 the same
    // instruction as a relaxed add.)
    void FinishedWithoutMarker() noexcept { FFinishedWithoutMarker.fetch_add(1, std::memory_order_release); }
    // An item's report (its marker) could not be queued.
    void ReportLost() noexcept { FReportsLost.fetch_add(1); }

private:
    void TakeOverFollowUps() noexcept {
        // Read first: with no follow-up work, a marker costs one load and no
        // read-modify-write on the workers' line.
        if (FFollowUps.load(std::memory_order_relaxed) != 0)
            FLeft += static_cast<std::uint64_t>(FFollowUps.exchange(0));
    }

    // The owner's, on a line of its own: workers write the hand-over counts
    // below, and their neighbours in the pool's shared state.
    alignas(64) std::uint64_t FLeft = 0;

    // The hand-over counts, written by workers and taken over by the owner.
    alignas(64) std::atomic<std::int64_t> FFollowUps{0};
    std::atomic<std::int64_t> FFinishedWithoutMarker{0};
    std::atomic<std::int64_t> FReportsLost{0};
};

}  // namespace velmora
