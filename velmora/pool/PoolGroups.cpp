// The pool's side of work groups (velmora/pool/WorkGroup.h): opening and
// closing a group, adding and cancelling its work, settling its items, the
// drain steps for what grouped items report, and the callbacks due.
#include <velmora/pool/Velmora2.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <velmora/pool/internal/DrainGuard.h>
#include <velmora/pool/internal/GroupedWork.h>
#include <velmora/pool/internal/WorkError.h>

namespace velmora {

// While a handler holds an object of a grouped item: CurrentGroup() names
// it. Put back afterwards, unless the handler destroyed the pool.
class TVelmora2::TCurrentGroupScope {
public:
    TCurrentGroupScope(TDrainGuard& Guard, TWorkGroup* Group) noexcept
        : FGuard(Guard), FOuter(std::exchange(Guard.Pool->FCurrentGroup, Group)) {}
    ~TCurrentGroupScope() {
        if (FGuard.Pool != nullptr) FGuard.Pool->FCurrentGroup = FOuter;
    }
    TCurrentGroupScope(const TCurrentGroupScope&) = delete;
    TCurrentGroupScope& operator=(const TCurrentGroupScope&) = delete;

private:
    const TDrainGuard& FGuard;
    TWorkGroup* const FOuter;
};

namespace {

bool IsWorkOf(const TObject* Item, const TGroupState& Group) {
    return Item != nullptr && TGroupedWork::Is(*Item) &&
           static_cast<const TGroupedWork*>(Item)->Group == &Group;
}

}  // namespace

std::shared_ptr<TGroupState> TVelmora2::OpenGroup(TWorkGroup& Handle) {
    RequireOwnerThread("TWorkGroup (making a group)");
    auto Group = std::make_shared<TGroupState>(FLastGroupId + 1, *this, Handle);
    FGroups.emplace(Group->Id, Group);
    ++FLastGroupId;
    return Group;
}

bool TVelmora2::AddGroupWork(TGroupState& Group, TObject* Data) {
    RequireOwnerThread("TWorkGroup::AddWork");
    if (Data == nullptr) return false;
    if (Group.IsCancelRequested())
        throw std::logic_error(
            "TWorkGroup::AddWork: the group was cancelled; make a new group for more work");
    if (Group.Finished())
        throw std::logic_error("TWorkGroup::AddWork: the group has finished; make a new group for more work");
    auto Envelope = std::make_unique<TGroupedWork>(Group, Data);
    try {
        WorkMessageQueue.Add(Envelope.get());
    } catch (...) {
        Envelope->Item = nullptr;  // still the caller's
        throw;
    }
    static_cast<void>(Envelope.release());  // queued: the pool's now
    Group.Added();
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
    // No callback of the group runs any more.
    Group.Handle = nullptr;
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

void TVelmora2::SettleGroupItem(TGroupState& Group, TSettled How) noexcept {
    if (Group.Pool == nullptr) return;  // settled when the pool went
    Group.Settled(How);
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
    if (!TGroupedWork::Is(*Obj)) {
        if (FreeItem) delete Obj;
        return;
    }
    const std::unique_ptr<TGroupedWork> Envelope(static_cast<TGroupedWork*>(Obj));
    if (!FreeItem) Envelope->Item = nullptr;  // the application's
    SettleGroupItem(*Envelope->Group, TSettled::Cancelled);
}

void TVelmora2::SettleLostGroupReports() noexcept {
    for (TGroupedWork* Report = FShared.LostGroupReports.TakeAll(); Report != nullptr;) {
        const std::unique_ptr<TGroupedWork> Lost(std::exchange(Report, Report->NextLost));
        SettleGroupItem(*Lost->Group, Lost->Outcome);
    }
}

void TVelmora2::WakeForGroups() noexcept {
    // Inside a drain, the outermost one calls them when it ends.
    if (FGroupsDue != nullptr && FDrains == nullptr) FShared.OwnerWakeUp.Arrived();
}

void TVelmora2::WakeForGroupsAfterThrow(const TDrainGuard& Guard) noexcept {
    if (Guard.Pool != nullptr && FGroupsDue != nullptr) FShared.OwnerWakeUp.Arrived();
}

void TVelmora2::DetachGroups() noexcept {
    for (auto& [Id, Group] : FGroups) {
        Group->PoolGone();
        Group->InDue = false;
        Group->NextDue = nullptr;
    }
    FGroupsDue = nullptr;
    FGroupReport = {};
}

bool TVelmora2::RunGroupCallbacks(TDrainGuard& Guard) {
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

TVelmora2::TStep TVelmora2::CountGroupReport(TObject*& Obj) {
    const std::unique_ptr<TGroupedWork> Report(static_cast<TGroupedWork*>(std::exchange(Obj, nullptr)));
    if (Report->CountsForPool) FShared.WorkCount.MarkerCounted();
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
    if (!TGroupedMessage::Is(*Obj))
        return HandOut(Guard, &TVelmora2::EThreadMessage, &TVelmora2::FAutoFreeMessages, Obj);
    const std::unique_ptr<TGroupedMessage> Envelope(
        static_cast<TGroupedMessage*>(std::exchange(Obj, nullptr)));
    TObject* Message = std::exchange(Envelope->Message, nullptr);
    const auto Found = FGroups.find(Envelope->GroupId);
    // A message outlives its group's state once the group is gone. The state
    // is read only before the handler runs, which may let it go.
    TGroupState* const Group = Found != FGroups.end() ? Found->second.get() : nullptr;
    const TCurrentGroupScope Current(Guard, Group != nullptr ? Group->Handle : nullptr);
    if (Group == nullptr || Group->IsCancelRequested() || Group->Handle == nullptr)
        return Drop(Guard, &TVelmora2::FAutoFreeMessages, Message);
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
        if (WorkFinished() && (FGroupsDue == nullptr || FDrains != nullptr)) return true;
        const auto Left = GiveUp - std::chrono::steady_clock::now();
        if (Left <= std::chrono::nanoseconds::zero()) return false;
        WaitForIncoming(std::chrono::duration_cast<std::chrono::nanoseconds>(Left));
    }
}

}  // namespace velmora
