// TGroupState: what the pool knows of one work group (velmora/pool/WorkGroup.h).
//
// Shared by the group's handle and the pool's list of groups: the pool lets
// go of it once the handle is gone and no item of it is out; the handle keeps
// it after the pool is gone, for its counts. The work items of the group
// point at it without owning it: an item is out until it settles, so the
// state outlives it.
//
// Two sides, like the pool's work count (internal/WorkCount.h). The counts,
// the handle, the flags and the links below are the owner's, read and written
// on the owner's thread only (the pool checks the thread). Workers touch two
// atomics: the follow-up count they raise before they queue follow-up work of
// an item of this group, which the owner takes over before anything of the
// group settles (so the group never looks finished while follow-up work is
// queued or running), and the cancelled flag they read for Cancelled().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <velmora/pool/GroupCounts.h>

namespace velmora {

class TVelmora2;
class TWorkGroup;

class TGroupState : public std::enable_shared_from_this<TGroupState> {
public:
    TGroupState(std::uint64_t AId, TVelmora2& APool, TWorkGroup& AHandle) noexcept
        : Id(AId), Pool(&APool), Handle(&AHandle) {}
    TGroupState(const TGroupState&) = delete;
    TGroupState& operator=(const TGroupState&) = delete;

    // Owner's thread only.
    //
    // The counts, with the follow-up work the workers queued so far.
    const TGroupCounts& Counts() noexcept {
        TakeOverFollowUps();
        return FCounts;
    }
    // An item was queued through the group.
    void Added() noexcept { ++FCounts.Added; }
    // One item settled. Once the group is cancelled, every item that settles
    // settles as cancelled, whatever became of it on its worker, unless How
    // is Final: a task settles in the group as it was settled itself, even
    // when its continuation cancelled the group.
    void Settled(TSettled How, bool Final = false) noexcept {
        TakeOverFollowUps();
        if (FCancelRequested && !Final) How = TSettled::Cancelled;
        switch (How) {
            case TSettled::Done: ++FCounts.Done; break;
            case TSettled::Failed: ++FCounts.Failed; break;
            case TSettled::Cancelled: ++FCounts.Cancelled; break;
        }
        ++FSettlements;
        LatchFinished();
    }
    // Cancel: the workers see it at once; what is still out settles as
    // cancelled from now on.
    void CancelRequested() noexcept {
        FCancelRequested = true;
        FCancelled.store(true, std::memory_order_relaxed);
        LatchFinished();
    }
    bool IsCancelRequested() const noexcept { return FCancelRequested; }
    // The pool is gone: everything still out counts as cancelled.
    void PoolGone() noexcept {
        TakeOverFollowUps();
        // A worker still running may queue follow-up work until it is
        // stopped: the pool frees it, and the group no longer counts it.
        FDetached = true;
        FCounts.Cancelled += FCounts.Out();
        FCancelRequested = true;
        FCancelled.store(true, std::memory_order_relaxed);
        FFinished = true;
        Pool = nullptr;
    }
    // Every item settled (and at least one was added, or the group was
    // cancelled): latched, the group takes no more work.
    bool Finished() const noexcept { return FFinished; }

    // Settlements so far, so that the progress callback is called only when
    // something changed.
    std::uint64_t Settlements() const noexcept { return FSettlements; }

    const std::uint64_t Id;
    TVelmora2* Pool;     // null once the pool is destroyed
    TWorkGroup* Handle;  // null once the handle is destroyed: no callback runs then

    // The pool's list of groups with a callback due (progress or finished),
    // run at the end of the outermost drain.
    bool InDue = false;
    TGroupState* NextDue = nullptr;
    std::uint64_t ProgressReported = 0;  // Settlements() at the last progress call
    bool FinishedReported = false;       // the finished callback has been called

    // Workers' side; thread-safe.
    //
    // Follow-up work of an item of this group is about to be queued, or
    // could not be queued after all.
    void FollowUpQueued() noexcept { FFollowUps.fetch_add(1); }
    void FollowUpNotQueued() noexcept { FFollowUps.fetch_sub(1); }
    // Whether the group was cancelled. Relaxed: a worker that reads it late
    // runs its item to the end, which then settles as cancelled anyway.
    bool CancelledForWorkers() const noexcept { return FCancelled.load(std::memory_order_relaxed); }

private:
    void TakeOverFollowUps() noexcept {
        if (FDetached) return;
        if (FFollowUps.load(std::memory_order_relaxed) != 0)
            FCounts.Added += static_cast<std::uint64_t>(FFollowUps.exchange(0));
    }
    void LatchFinished() noexcept {
        if (FFinished) return;
        TakeOverFollowUps();
        FFinished = FCounts.Out() == 0 && (FCounts.Added > 0 || FCancelRequested);
    }

    TGroupCounts FCounts;
    std::uint64_t FSettlements = 0;
    bool FCancelRequested = false;
    bool FFinished = false;
    bool FDetached = false;  // the pool is gone

    alignas(64) std::atomic<std::int64_t> FFollowUps{0};
    std::atomic<bool> FCancelled{false};
};

}  // namespace velmora
