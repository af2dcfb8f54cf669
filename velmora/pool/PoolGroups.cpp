// The pool's side of work groups (velmora/pool/WorkGroup.h): opening and
// closing a group, adding and cancelling its work, settling its items, the
// drain steps for what grouped items report, and the callbacks due.
#include <velmora/pool/Velmora2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmora/pool/internal/DrainGuard.h>
#include <velmora/pool/internal/Envelopes.h>
#include <velmora/pool/internal/WorkError.h>

namespace velmora {

namespace {

bool IsWorkOf(const TObject* Item, const TGroupState& Group) {
    return Item != nullptr && TWorkEnvelope::Is(*Item) &&
           static_cast<const TWorkEnvelope*>(Item)->Group == &Group;
}

}  // namespace

std::shared_ptr<TGroupState> TVelmora2::OpenGroup(TWorkGroup& Handle) {
    RequireOwnerThread("TWorkGroup (making a group)");
    auto Group = std::make_shared<TGroupState>(FLastGroupId + 1, *this, Handle);
    FGroups.emplace(Group->Id, Group);
    ++FLastGroupId;
    return Group;
}

bool TVelmora2::AddEnveloped(TGroupState* Group, TObject* Data, bool IsTask) {
    const char* const Operation = Group == nullptr ? "AddTask"
                                  : IsTask         ? "TWorkGroup::AddTask"
                                                   : "TWorkGroup::AddWork";
    RequireOwnerThread(Operation);
    if (Data == nullptr) return false;
    if (Group != nullptr && Group->IsCancelRequested())
        throw std::logic_error(std::string(Operation) +
                               ": the group was cancelled; make a new group for more work");
    if (Group != nullptr && Group->Finished())
        throw std::logic_error(std::string(Operation) +
                               ": the group has finished; make a new group for more work");
    auto Envelope = std::make_unique<TWorkEnvelope>(Group, Data, IsTask);
    try {
        WorkMessageQueue.Add(Envelope.get());
    } catch (...) {
        Envelope->Item = nullptr;  // still the caller's
        throw;
    }
    static_cast<void>(Envelope.release());  // queued: the pool's now
    if (Group != nullptr) Group->Added();
    FShared.WorkCount.Added();
    return true;
}

std::int32_t TVelmora2::CancelGroup(TGroupState& Group) {
    RequireOwnerThread("TWorkGroup::Cancel");
    if (Group.IsCancelRequested()) return 0;
    if (Group.Finished()) {
        // Nothing is out, but messages of it may still be queued: the drain
        // drops them from now on.
        Group.CancelRequested();
        return 0;
    }
    const std::int32_t Removed = CancelGroupWork(Group);
    MarkGroupDue(Group);  // even with nothing removed: it may have finished
    WakeForGroups();
    return Removed;
}

void TVelmora2::CloseGroup(TGroupState& Group) noexcept {
    // No callback of the group runs any more, nor any settling of its tasks.
    Group.Handle = nullptr;
    ForgetDueTasks(&Group);
    for (TGroupState** Link = &FGroupsDue; *Link != nullptr; Link = &(*Link)->NextDue) {
        if (*Link != &Group) continue;
        *Link = Group.NextDue;
        Group.InDue = false;
        Group.NextDue = nullptr;
        break;
    }
    if (!Group.Finished() && !Group.IsCancelRequested()) {
        try {
            CancelGroupWork(Group);
        } catch (...) {
            // Out of memory for the removal: the items stay queued, and the
            // workers leave them unrun and report them, which settles them
            // all the same.
        }
    }
    ForgetIfUnused(Group);  // the handle still holds it
}

std::int32_t TVelmora2::CancelGroupWork(TGroupState& Group) {
    // Raised before the removal: a worker that takes an item of the group
    // from now on leaves it unrun, and every item still out settles as
    // cancelled.
    Group.CancelRequested();
    std::vector<TObject*> Removed;
    WorkMessageQueue.RemoveIf([&Group](TObject* Item) { return IsWorkOf(Item, Group); }, Removed);
    FShared.WorkCount.Withdrawn(Removed.size());
    FCancelled += Removed.size();
    for (TObject* Item : Removed) SettleRemoved(Item, FAutoFreeData);
    return static_cast<std::int32_t>(Removed.size());
}

void TVelmora2::SettleGroupItem(TGroupState& Group, TSettled How, bool Final) noexcept {
    if (Group.Pool == nullptr) return;  // settled when the pool went
    Group.Settled(How, Final);
    MarkGroupDue(Group);
    ForgetIfUnused(Group);
}

void TVelmora2::ForgetIfUnused(TGroupState& Group) noexcept {
    // Without its handle, the state was kept only for its items, and for the
    // parts of a report being handed out.
    if (Group.Handle == nullptr && &Group != FGroupReport.Group && Group.Counts().Out() == 0)
        FGroups.erase(Group.Id);
}

void TVelmora2::MarkGroupDue(TGroupState& Group) noexcept {
    if (Group.Handle == nullptr || Group.InDue) return;
    Group.InDue = true;
    Group.NextDue = FGroupsDue;
    FGroupsDue = &Group;
}

void TVelmora2::SettleRemoved(TObject* Obj, bool FreeItem) noexcept {
    if (!TWorkEnvelope::Is(*Obj)) {
        if (FreeItem) delete Obj;
        return;
    }
    std::unique_ptr<TWorkEnvelope> Envelope(static_cast<TWorkEnvelope*>(Obj));
    if (Envelope->IsTask) {
        // The pool's always; settled, and then its group item, by the next
        // drain.
        Envelope->Outcome = TSettled::Cancelled;
        TaskSettlesLater(std::move(Envelope));
        return;
    }
    SettleGroupItem(*Envelope->Group, TSettled::Cancelled);
    if (!FreeItem) Envelope->Item = nullptr;  // the application's
}

void TVelmora2::SettleLostGroupReports() noexcept {
    for (TWorkEnvelope* Report = FShared.LostGroupReports.TakeAll(); Report != nullptr;) {
        std::unique_ptr<TWorkEnvelope> Lost(std::exchange(Report, Report->NextLost));
        Lost->NextLost = nullptr;
        if (Lost->IsTask)
            TaskSettlesLater(std::move(Lost));
        else
            SettleGroupItem(*Lost->Group, Lost->Outcome);
    }
}

void TVelmora2::WakeForGroups() noexcept {
    // Inside a drain, the outermost one calls them when it ends.
    if (GroupCallbacksDue() && FDrains == nullptr) FShared.OwnerWakeUp.Arrived();
}

void TVelmora2::WakeForGroupsAfterThrow(const TDrainGuard& Guard) noexcept {
    if (Guard.Pool != nullptr && GroupCallbacksDue()) FShared.OwnerWakeUp.Arrived();
}

void TVelmora2::DetachGroups() noexcept {
    ForgetDueTasks(nullptr);
    for (auto& [Id, Group] : FGroups) {
        Group->PoolGone();
        Group->InDue = false;
        Group->NextDue = nullptr;
    }
    FGroupsDue = nullptr;
    FGroupReport = {};
}

bool TVelmora2::RunGroupCallbacks(TDrainGuard& Guard) {
    if (!RunDueTasks(Guard)) return false;
    while (FGroupsDue != nullptr) {
        TGroupState* const Due = std::exchange(FGroupsDue, FGroupsDue->NextDue);
        Due->InDue = false;
        Due->NextDue = nullptr;
        if (Due->Handle == nullptr) continue;
        const bool FinishDue = Due->Finished() && !Due->FinishedReported;
        const bool ProgressDue = Due->Settlements() != Due->ProgressReported;
        Due->ProgressReported = Due->Settlements();
        const bool CallProgress = ProgressDue && Due->Handle->FOnProgress;
        if (!CallProgress && !FinishDue) continue;  // the common case: nothing to call
        // A callback may destroy the group, or the pool.
        const std::shared_ptr<TGroupState> Keep = Due->shared_from_this();
        if (CallProgress) {
            const TWorkGroup::TProgressEvent Call =
                Due->Handle->FOnProgress;  // a copy: it may replace itself
            try {
                Call(*Due->Handle, Due->Counts());
            } catch (...) {
                // The finished callback is still owed, by the next drain.
                if (FinishDue && Guard.Pool != nullptr) MarkGroupDue(*Due);
                throw;
            }
            if (Guard.Pool == nullptr) return false;
            if (Due->Handle == nullptr) continue;
        }
        if (!FinishDue) continue;
        Due->FinishedReported = true;
        if (const TWorkGroup::TFinishedEvent Call = Due->Handle->FOnFinished) {
            Call(*Due->Handle);
            if (Guard.Pool == nullptr) return false;
        }
    }
    return true;
}

// The drain steps for grouped items.

TVelmora2::TStep TVelmora2::CountGroupReport(TDrainGuard& Guard, TObject*& Obj) {
    const std::unique_ptr<TWorkEnvelope> Report(static_cast<TWorkEnvelope*>(std::exchange(Obj, nullptr)));
    if (Report->CountsForPool) FShared.WorkCount.MarkerCounted();
    if (Report->IsTask) return SettleTaskAndItem(Guard, *Report);
    TGroupState& Group = *Report->Group;
    // The parts behind it are handed out (or dropped) as the group's: the
    // state is kept for them, since the item settles now.
    TGroupState* const Before =
        std::exchange(FGroupReport.Group, Report->PartsFollowing != 0 ? &Group : nullptr);
    FGroupReport.PartsLeft = Report->PartsFollowing;
    if (Before != nullptr && Before != &Group) ForgetIfUnused(*Before);
    SettleGroupItem(Group, Report->Outcome);
    return TStep::Counted;
}

TVelmora2::TStep TVelmora2::HandOutReportPart(TDrainGuard& Guard, TObject*& Obj, bool IsError) {
    // Kept alive by FGroupReport until its last part has been handed out.
    TGroupState* const Group = FGroupReport.Group;
    const bool MoreOwed = --FGroupReport.PartsLeft != 0;
    TStep Step = TStep::Dropped;
    {
        const TCurrentGroupScope Current(Guard, Group->Handle);
        if (Group->IsCancelRequested() || Group->Handle == nullptr) {
            // A group cancelled (or let go) by now gets nothing more handed out.
            if (!IsError) {
                Step = Drop(Guard, &TVelmora2::FAutoFreeResults, Obj);
            } else {
                const std::unique_ptr<TWorkError> Error(
                    static_cast<TWorkError*>(std::exchange(Obj, nullptr)));
                TObject* Data = std::exchange(Error->Data, nullptr);
                // Not the pool's when it does not own it: the application's all along.
                if (Error->OwnsData) Step = Drop(Guard, &TVelmora2::FAutoFreeErrors, Data);
            }
        } else {
            Step = IsError ? HandOutError(Guard, Obj)
                           : HandOut(Guard, &TVelmora2::EThreadResultsCallback, &TVelmora2::FAutoFreeResults,
                                     Obj);
        }
    }
    if (Step == TStep::PoolGone) return Step;
    // The last part: the state is no longer kept for this report. (A drain
    // that the handler ran may have moved on to another report already.)
    if (!MoreOwed && FGroupReport.Group == Group && FGroupReport.PartsLeft == 0) {
        FGroupReport.Group = nullptr;
        ForgetIfUnused(*Group);
    }
    return Step == TStep::HandedOut && MoreOwed ? TStep::HandedOutMoreOwed : Step;
}

TVelmora2::TStep TVelmora2::HandOutMessage(TDrainGuard& Guard, TObject*& Obj) {
    if (!TMessageEnvelope::Is(*Obj))
        return HandOut(Guard, &TVelmora2::EThreadMessage, &TVelmora2::FAutoFreeMessages, Obj);
    const std::unique_ptr<TMessageEnvelope> Envelope(
        static_cast<TMessageEnvelope*>(std::exchange(Obj, nullptr)));
    TObject* Message = std::exchange(Envelope->Message, nullptr);
    TGroupState* Group = nullptr;
    if (Envelope->GroupId != 0) {
        const auto Found = FGroups.find(Envelope->GroupId);
        // A message outlives its group's state once the group is gone. The
        // state is read only before the handler runs, which may let it go.
        Group = Found != FGroups.end() ? Found->second.get() : nullptr;
    }
    const bool GroupGone = Envelope->GroupId != 0 &&
                           (Group == nullptr || Group->IsCancelRequested() || Group->Handle == nullptr);
    TWorkGroup* const Handle = Group != nullptr ? Group->Handle : nullptr;
    if (Envelope->IsTaskNote) {
        std::unique_ptr<TTaskNote> Note(static_cast<TTaskNote*>(Message));
        if (GroupGone) return TStep::Dropped;  // freed unread
        return DeliverTaskNote(Guard, std::move(Note), Handle);
    }
    const TCurrentGroupScope Current(Guard, Handle);
    if (GroupGone) return Drop(Guard, &TVelmora2::FAutoFreeMessages, Message);
    return HandOut(Guard, &TVelmora2::EThreadMessage, &TVelmora2::FAutoFreeMessages, Message);
}

TVelmora2::TStep TVelmora2::Drop(TDrainGuard& Guard, bool TVelmora2::*AutoFree, TObject*& Obj) {
    if (Obj == nullptr) return TStep::Dropped;
    // The pool owns what it never handed out: freed, unless the flag leaves
    // it to the application and the application said where it goes.
    if (this->*AutoFree || !*EThreadDroppedCallback) {
        FreeAndNil(Obj);
        return TStep::Dropped;
    }
    return HandOut(Guard, &TVelmora2::EThreadDroppedCallback, AutoFree, Obj) == TStep::PoolGone
               ? TStep::PoolGone
               : TStep::Dropped;
}

bool TVelmora2::WaitUntilFinished(std::chrono::nanoseconds Timeout) {
    RequireOwnerThread("WaitUntilFinished");
    if (Timeout < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2::WaitUntilFinished: Timeout is negative");
    const auto GiveUp = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Each returns false when a handler destroyed the pool.
        if (!DrainBoth()) return false;
        // Inside a drain the group callbacks wait for the outermost one.
        if (WorkFinished() && (!GroupCallbacksDue() || FDrains != nullptr)) return true;
        const auto Left = GiveUp - std::chrono::steady_clock::now();
        if (Left <= std::chrono::nanoseconds::zero()) return false;
        WaitForIncoming(std::chrono::duration_cast<std::chrono::nanoseconds>(Left));
    }
}

}  // namespace velmora
