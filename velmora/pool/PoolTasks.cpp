// The pool's side of tasks (velmora/pool/TaskItem.h): queuing one, settling
// it where its report is drained or, when it never reaches a drain, at the
// end of the next outermost drain, and delivering its notes.
#include <velmora/pool/Velmora2.h>

#include <exception>
#include <memory>
#include <utility>

#include <velmora/pool/internal/DrainGuard.h>
#include <velmora/pool/internal/Envelopes.h>

namespace velmora {

bool TVelmora2::AddTask(std::unique_ptr<TTaskItem> Task) {
    if (!AddEnveloped(nullptr, Task.get(), true)) return false;
    static_cast<void>(Task.release());  // queued: the pool's now
    return true;
}

TVelmora2::TStep TVelmora2::SettleTaskAndItem(TDrainGuard& Guard, TWorkEnvelope& Report) {
    TGroupState* const Group = Report.Group;
    if (Group == nullptr) return SettleTask(Guard, Report, Report.Outcome, nullptr);
    // The state lives while the item is out, so across the task's Settle,
    // unless Settle destroys the pool. A task of a cancelled group settles as
    // cancelled, as its item does; and its item as the task did, even when
    // the continuation cancelled the group meanwhile.
    const TSettled How = Group->IsCancelRequested() ? TSettled::Cancelled : Report.Outcome;
    TStep Step = TStep::Counted;  // a task of a closed group is only freed
    if (Group->Handle != nullptr) {
        try {
            Step = SettleTask(Guard, Report, How, Group->Handle);
        } catch (...) {
            if (Guard.Pool != nullptr) SettleGroupItem(*Group, How, true);
            throw;
        }
        if (Step == TStep::PoolGone) return Step;
    }
    SettleGroupItem(*Group, How, true);
    return Step;
}

TVelmora2::TStep TVelmora2::SettleTask(TDrainGuard& Guard, TWorkEnvelope& Report, TSettled How,
                                       TWorkGroup* Handle) {
    // The task goes with its envelope, after Settle, even when Settle throws
    // or destroys the pool.
    const TCurrentGroupScope Current(Guard, Handle);
    TTaskItem& Task = *static_cast<TTaskItem*>(Report.Item);
    std::exception_ptr PrepareError;
    try {
        Task.Prepare(How);
    } catch (...) {
        PrepareError = std::current_exception();
    }
    // Nothing is owed to a task whose pool Prepare destroyed.
    if (Guard.Pool != nullptr) Task.Settle(How);
    if (PrepareError) std::rethrow_exception(PrepareError);
    return Guard.Pool == nullptr ? TStep::PoolGone : TStep::HandedOut;
}

void TVelmora2::TaskSettlesLater(std::unique_ptr<TWorkEnvelope> Report) noexcept {
    // Nothing is owed to a task whose pool is going: it is only freed (every
    // group settled what was out, and none calls into the pool any more).
    if (FDestroying) return;
    // Even a task of a group whose handle is gone waits for the drain, which
    // then only frees it: Clear removes under a queue's lock, where what a
    // task holds (a coroutine's frame, with a group of this pool in it)
    // should not be destroyed.
    Report->NextLost = nullptr;
    *FTasksDueEnd = Report.release();
    FTasksDueEnd = &(*FTasksDueEnd)->NextLost;
}

TVelmora2::TStep TVelmora2::DeliverTaskNote(TDrainGuard& Guard, std::unique_ptr<TTaskNote> Note,
                                            TWorkGroup* Handle) {
    const TCurrentGroupScope Current(Guard, Handle);
    Note->Deliver();
    return Guard.Pool == nullptr ? TStep::PoolGone : TStep::HandedOut;
}

bool TVelmora2::RunDueTasks(TDrainGuard& Guard) {
    while (FTasksDue != nullptr) {
        // Off the list before it is settled: Settle may run a drain, close a
        // group or destroy the pool.
        const std::unique_ptr<TWorkEnvelope> Due(std::exchange(FTasksDue, FTasksDue->NextLost));
        if (FTasksDue == nullptr) FTasksDueEnd = &FTasksDue;
        const TStep Step = SettleTaskAndItem(Guard, *Due);
        if (Step == TStep::PoolGone) return false;
        if (Step == TStep::HandedOut) ++FHandedOut;
    }
    return true;
}

void TVelmora2::ForgetDueTasks(const TGroupState* Group) noexcept {
    // Unlinked first, freed once the list is whole again: freeing a task runs
    // what it holds (a coroutine's frame, say, with a group of this pool in
    // it, whose closing comes back here), which must find the list and its
    // end as they are.
    TWorkEnvelope* Gone = nullptr;
    TWorkEnvelope** GoneEnd = &Gone;
    TWorkEnvelope** Link = &FTasksDue;
    while (TWorkEnvelope* const Due = *Link) {
        if (Group != nullptr && Due->Group != Group) {
            Link = &Due->NextLost;
            continue;
        }
        *Link = std::exchange(Due->NextLost, nullptr);
        *GoneEnd = Due;
        GoneEnd = &Due->NextLost;
        // Its item settles in the group, whose handle (going now) still
        // keeps the state.
        if (Group != nullptr) SettleGroupItem(*Due->Group, TSettled::Cancelled);
    }
    FTasksDueEnd = Link;
    while (Gone != nullptr) {
        const std::unique_ptr<TWorkEnvelope> Freed(std::exchange(Gone, Gone->NextLost));
    }
}

}  // namespace velmora
