// TWorkCount: how much work is still out, the count behind WorkLeft().
//
// The invariant: every counted item is settled exactly once. An item is
// counted once, when the owner adds it (Added) or when a worker queues it as
// follow-up work (FollowUpQueued, handed over to the owner's count); it is
// settled once, by exactly one of
//   - Withdrawn:       removed from the work queue (CancelAll, Withdraw, a
//                      scope's cancel)
//   - MarkerCounted:   its report reached the result drain, standing for a
//                      progress marker
//   - ReportsLost:     its report could not be queued for want of memory
//                      (internal/LostReports.h hands those over)
//   - SettledOnClear:  Clear removed it from the work queue or its report
//                      from the result queue, or it was taken by a worker
//                      that answers with no marker, once it has ended
//                      (FinishedWithoutMarker)
// So once every item has settled the count is zero, whatever the settings
// were when each item ran.
//
// Two sides (TOwnerCount). The owner's count is read and written on the
// owner's thread only (the pool checks the thread). The workers hand over:
//   - follow-ups queued: raised before the item is queued, and so before the
//     report of the item whose callback queued it; taken in before anything
//     settles, so the count never reaches zero while follow-up work is
//     queued or running;
//   - finished without a marker: raised once such an item has ended, and
//     taken over by Clear only (without markers the count only rises until
//     Clear), so that Clear leaves it truthful: an item still running stays
//     counted.
// No lock: the owner's count is the owner's alone, and each hand-over is one
// atomic exchange. With no follow-up work, the result drain pays one relaxed
// load per report besides its own decrement.
#pragma once

#include <atomic>
#include <cstdint>

#include <velmora/pool/internal/OwnerCount.h>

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
    // in until Clear). Wraps in both directions: reads below zero only when
    // markers arrive for work that was never counted.
    std::uint64_t Left() const noexcept { return FLeft.Peek(); }

    // An item was queued by the owner.
    void Added() noexcept { FLeft.Add(1); }
    // Count queued items were removed from the work queue. A removed
    // follow-up item was counted before it was queued, so its count is in
    // by now.
    void Withdrawn(std::uint64_t Count) noexcept { FLeft.Subtract(Count); }
    // One item's report was taken from the result queue.
    void MarkerCounted() noexcept { FLeft.Subtract(1); }
    // Count items whose reports were lost settle (their follow-up work was
    // counted before the loss was).
    void ReportsLost(std::uint64_t Count) noexcept { FLeft.Subtract(Count); }
    // Clear removed Unqueued work items and Markers reports, and took Lost
    // lost reports over; every item that finished without a marker settles
    // too. Call it after the queues are cleared.
    void SettledOnClear(std::uint64_t Unqueued, std::uint64_t Markers, std::uint64_t Lost) noexcept {
        const auto Unanswered = static_cast<std::uint64_t>(FFinishedWithoutMarker.exchange(0));
        FLeft.Subtract(Unqueued + Markers + Lost + Unanswered);
    }

    // Workers' side; thread-safe.
    //
    // A worker is about to queue a follow-up item: counted before it is
    // queued. FollowUpNotQueued takes the count back when queuing failed.
    void FollowUpQueued() noexcept { FLeft.HandOver(); }
    void FollowUpNotQueued() noexcept { FLeft.HandBack(); }
    // A worker that reports no progress has ended an item: no marker will
    // answer it. Counted after the item's follow-up work, which it may have
    // queued; release order, so that a Clear that takes this count over
    // (an acquire) also finds that follow-up count. Only Clear reads it, and
    // one it misses is taken over by the next Clear. (On x86 the same
    // instruction as a relaxed add.)
    void FinishedWithoutMarker() noexcept { FFinishedWithoutMarker.fetch_add(1, std::memory_order_release); }

private:
    TOwnerCount FLeft;
    std::atomic<std::int64_t> FFinishedWithoutMarker{0};
};

}  // namespace velmora
