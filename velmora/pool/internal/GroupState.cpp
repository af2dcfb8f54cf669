#include <velmora/pool/internal/GroupState.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <velmora/pool/WorkGroup.h>
#include <velmora/pool/internal/ScopeRegistry.h>

namespace velmora {

std::shared_ptr<TGroupState> TGroupState::Open(TVelmora2& Pool, TWorkGroup& Handle) {
    TEntryHost& Host = EntryHostOf(Pool);
    Host.RequireOwnerThread("TWorkGroup (making a group)");
    auto Group = std::make_shared<TGroupState>(Host.Scopes().NewId(), Host, Pool, Handle);
    Host.Scopes().Keep(Group);
    return Group;
}

TGroupState::TGroupState(std::uint64_t AId, TEntryHost& AHost, TVelmora2& APool, TWorkGroup& AHandle) noexcept
    : TWorkScope(AId), FHost(&AHost), FPool(&APool), FHandle(&AHandle) {}

void TGroupState::RequireOwnerThread(const char* Operation) const {
    if (FHost != nullptr) {
        FHost->RequireOwnerThread(Operation);
        return;
    }
    // The pool is gone; its owner is still the group's.
    if (std::this_thread::get_id() == FOwnerThread) return;
    throw std::logic_error(std::string(Operation) +
                           " called from a thread other than the pool's owner (the thread that created it)");
}

void TGroupState::CheckOpen(const char* Operation) const {
    if (StopRequested())
        throw std::logic_error(std::string(Operation) +
                               ": the group was cancelled; make a new group for more work");
    if (FFinished)
        throw std::logic_error(std::string(Operation) +
                               ": the group has finished; make a new group for more work");
}

bool TGroupState::AddItem(TObject* Data, const char* Operation) {
    if (FHost == nullptr) throw std::logic_error(std::string(Operation) + ": the group's pool is gone");
    RequireOwnerThread(Operation);
    if (Data == nullptr) return false;
    CheckOpen(Operation);
    auto Entry = std::make_unique<TWorkEntry>(Data, this);
    try {
        FHost->QueueEntry(*Entry);
    } catch (...) {
        static_cast<void>(Entry->ReleaseItem());  // still the caller's
        throw;
    }
    static_cast<void>(Entry.release());  // queued: the pool's now
    Added().Add(1);
    return true;
}

bool TGroupState::AddEntry(std::unique_ptr<TWorkEntry>& Entry, const char* Operation) {
    if (FHost == nullptr) throw std::logic_error(std::string(Operation) + ": the group's pool is gone");
    RequireOwnerThread(Operation);
    if (!Entry) return false;
    CheckOpen(Operation);
    Entry->SetScope(this);
    FHost->QueueEntry(*Entry);
    static_cast<void>(Entry.release());  // queued: the pool's now
    Added().Add(1);
    return true;
}

std::int32_t TGroupState::Cancel() {
    if (FHost == nullptr) return 0;
    RequireOwnerThread("TWorkGroup::Cancel");
    if (StopRequested()) return 0;
    if (FFinished) {
        // Nothing is out, but messages of it may still be queued: the drain
        // drops them from now on.
        RequestStop();
        return 0;
    }
    const std::int32_t Removed = CancelWork();
    // Due even with nothing removed: it may have finished.
    FHost->Scopes().Touched(*this);
    FHost->WakeForDue();
    return Removed;
}

std::int32_t TGroupState::CancelWork() {
    RequestStop();
    LatchFinished();
    return FHost->RemoveQueued(*this);
}

void TGroupState::Close() noexcept {
    // No callback of the group runs any more, and none of its entries
    // settles: they are abandoned, and settle in the group as cancelled.
    FHandle = nullptr;
    if (FHost == nullptr) return;  // the pool went first
    TEntryHost& Host = *FHost;
    Host.Scopes().Unlist(*this);
    Host.ScopeClosed(*this);
    if (!FFinished && !StopRequested()) {
        try {
            CancelWork();
        } catch (...) {
            // Out of memory for the removal: the items stay queued, and the
            // workers leave them unrun and report them, which settles them
            // all the same.
        }
    }
    Host.Scopes().Release(*this);  // the handle still holds it
}

bool TGroupState::WaitUntilFinished(std::chrono::nanoseconds Timeout) {
    if (FHost == nullptr) return FFinished;
    RequireOwnerThread("TWorkGroup::WaitUntilFinished");
    if (Timeout < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TWorkGroup::WaitUntilFinished: Timeout is negative");
    // A handler may destroy the handle, or the pool: this keeps the state.
    const std::shared_ptr<TWorkScope> Keep = shared_from_this();
    TEntryHost& Host = *FHost;
    const auto GiveUp = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (!Host.DrainBoth() || FHandle == nullptr) return false;
        if (FFinished) return true;
        const auto Left = GiveUp - std::chrono::steady_clock::now();
        if (Left <= std::chrono::nanoseconds::zero()) return false;
        Host.WaitForArrival(std::chrono::duration_cast<std::chrono::nanoseconds>(Left));
    }
}

TGroupCounts TGroupState::Counts(const char* Operation) {
    RequireOwnerThread(Operation);
    if (!FDetached) TakeOverFollowUps();
    return FCounts;
}

bool TGroupState::Finished(const char* Operation) const {
    RequireOwnerThread(Operation);
    return FFinished;
}

bool TGroupState::Cancelled(const char* Operation) const {
    RequireOwnerThread(Operation);
    return StopRequested();
}

std::uint64_t TGroupState::Out() const noexcept {
    const std::uint64_t Settled = FCounts.Done + FCounts.Failed + FCounts.Cancelled;
    return (FDetached ? FCounts.Added : Added().Peek()) - Settled;
}

void TGroupState::EntrySettled(TSettled How) noexcept {
    if (FDetached) return;  // settled when the pool went
    TakeOverFollowUps();
    switch (How) {
        case TSettled::Done: ++FCounts.Done; break;
        case TSettled::Failed: ++FCounts.Failed; break;
        case TSettled::Cancelled: ++FCounts.Cancelled; break;
    }
    ++FSettlements;
    LatchFinished();
}

void TGroupState::LatchFinished() noexcept {
    if (FFinished) return;
    TakeOverFollowUps();
    FFinished = Out() == 0 && (FCounts.Added > 0 || StopRequested());
}

void TGroupState::PoolGone() noexcept {
    TakeOverFollowUps();
    // A worker still running may queue follow-up work until it is stopped:
    // the pool frees it, and the group no longer counts it. So the counts are
    // frozen first: what is out is what was taken over, not what a worker
    // has handed over since.
    FDetached = true;
    FCounts.Cancelled += Out();
    RequestStop();
    FFinished = true;
    FHost = nullptr;
    FPool = nullptr;
}

bool TGroupState::RunCallbacks(const TOwnerCall& Call) {
    if (FHandle == nullptr) return true;
    const bool FinishDue = FFinished && !FFinishedReported;
    const bool ProgressDue = FSettlements != FProgressReported;
    FProgressReported = FSettlements;
    const bool CallProgress = ProgressDue && FHandle->OnProgress();
    if (!CallProgress && !FinishDue) return true;  // the common case: nothing to call
    if (CallProgress) {
        const TWorkGroup::TProgressEvent Progress = FHandle->OnProgress();  // a copy: it may replace itself
        TakeOverFollowUps();
        try {
            Progress(*FHandle, FCounts);
        } catch (...) {
            // The finished callback is still owed, by the next drain.
            if (FinishDue && Call.PoolAlive() && FHost != nullptr) FHost->Scopes().Touched(*this);
            throw;
        }
        if (!Call.PoolAlive()) return false;
        if (FHandle == nullptr) return true;
    }
    if (!FinishDue) return true;
    FFinishedReported = true;
    if (const TWorkGroup::TFinishedEvent Finished = FHandle->OnFinished()) {
        Finished(*FHandle);
        if (!Call.PoolAlive()) return false;
    }
    return true;
}

}  // namespace velmora
