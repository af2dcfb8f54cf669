// Typed tasks as the fuzz target plays them (velmora/tasks/): what one task
// is told to do, its work callable, its continuation and its progress
// callback, each holding a tracked object (Tracked.h) so that the ledger
// sees where and when the pool destroys it.
//
// A task's behaviour byte tells its work what to do, laid out like a work
// item's (PoolFuzz.cpp): report progress values 1, 2, ... (bits 0-1: up to
// three; only a task submitted with a TProgressTo), throw (bit 2), queue
// follow-up tasks through TTaskContext::Submit (bits 3-4: up to two, two
// levels deep), hold its worker until the owner lets it go (bits 5-7 all
// set; the owner's tasks only, Holds.h). Its Then byte tells the owner's
// side: what the continuation does once it has checked its outcome (bits
// 0-2, ActionOf), whether its progress goes Latest rather than Every (bit
// 3), and whether its progress callback destroys the pool at the first value
// (bits 4-6 all set). Follow-up and chained tasks get bytes derived from
// their parent's, which never hold, destroy the pool or report progress.
//
// Threads: TTaskWork runs on a worker and touches only the ledger and the
// holds (and makes the follow-up tasks' objects there); the continuation and
// the progress callback run where the pool calls them, and hand over to the
// owner's model (TTaskOwner), which checks that this is the owner's thread,
// inside a drain.
//
// Ownership: each object below owns its tracked part; the pool owns the
// work and the continuation from Submit on, and destroys them with the task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <velmora/tasks/Task.h>

#include "Holds.h"
#include "Tracked.h"

namespace velmora::fuzz {

// A task's value: a tracked object that names its task.
using TValue = std::unique_ptr<TTracked>;

constexpr std::uint8_t TaskMaxDepth = 2;

// The behaviour byte.
inline std::uint8_t ProgressValues(std::uint8_t Behaviour) { return Behaviour & 3; }
constexpr std::uint8_t TaskThrows = 4;
inline std::uint8_t TaskFollowUps(std::uint8_t Behaviour) { return std::min((Behaviour >> 3) & 3, 2); }
inline bool TaskHolds(std::uint8_t Behaviour) { return (Behaviour & 0xe0) == 0xe0; }

// The Then byte.
enum class TThenAction : std::uint8_t {
    None,
    Remove,  // a CancelAll, or with bit 7 a Clear
    Drain,   // a drain of both queues, nested in the one running
    Chain,
    CancelGroup,
    DestroyGroup,
    Throw,
    DestroyPool
};
inline TThenAction ActionOf(std::uint8_t Then) {
    switch (Then & 7) {
        case 1: return TThenAction::Remove;
        case 2: return TThenAction::Drain;
        case 3: return TThenAction::Chain;
        case 4: return TThenAction::CancelGroup;
        case 5: return TThenAction::DestroyGroup;
        case 6: return TThenAction::Throw;
        case 7: return (Then & 0x80) != 0 ? TThenAction::DestroyPool : TThenAction::None;
        default: return TThenAction::None;
    }
}
inline bool LatestProgress(std::uint8_t Then) { return (Then & 8) != 0; }
inline bool ProgressDestroysPool(std::uint8_t Then) { return (Then & 0x70) == 0x70; }

// The bytes of a follow-up or chained task, the Index-th of its parent's.
inline std::uint8_t DerivedBehaviour(std::uint8_t Behaviour, unsigned Index) {
    return static_cast<std::uint8_t>((Behaviour * 37U + 11U + Index * 101U) & 0x1cU);
}
inline std::uint8_t DerivedThen(std::uint8_t Then, unsigned Index) {
    return static_cast<std::uint8_t>((Then * 53U + 7U + Index * 89U) & 0x0fU);
}

// What the exception of a continuation whose Then byte says Throw is.
struct TThenThrew {};

// What the owner decided for one task.
struct TTaskSpec {
    std::uint32_t Id = 0;  // the task's record: its work callable's tracked object
    std::uint8_t Behaviour = 0;
    std::uint8_t Then = 0;
    std::uint8_t Depth = 0;   // 0 for the owner's tasks; one more per follow-up or chain level
    std::int32_t Group = -1;  // the model's group number, or -1
    bool Progress = false;    // submitted with a TProgressTo
    std::uint32_t Frame = 0;  // awaited by the coroutine whose frame record this is; 0: none
};

// The owner's model, as the continuations and progress callbacks see it.
// Owner's thread only (each call checks that it is).
class TTaskOwner {
public:
    // The continuation of Spec's task, with its outcome.
    virtual void Settled(const TTaskSpec& Spec, TOutcome<TValue>& Outcome) = 0;
    // A progress value of Spec's task reached its TProgressTo.
    virtual void Progressed(const TTaskSpec& Spec, std::uint32_t Value) = 0;

protected:
    ~TTaskOwner() = default;
};

class TTaskThen;

// The work: runs Spec's behaviour on a worker. Move-only, as the pool allows.
class TTaskWork {
public:
    // Makes the task's record; Spec.Id is set from it.
    TTaskWork(TTaskOwner& Owner, TTaskSpec& Spec)
        : FOwner(&Owner), FPart(std::make_unique<TTracked>(TKind::Task, 0, Spec.Group)) {
        Spec.Id = FPart->Id;
        FSpec = Spec;
    }

    template <class TContext>
    TValue operator()(TContext& Context) {
        const std::uint32_t Id = FSpec.Id;
        Ledger.With(Id, [&](TRecord& Record) {
            if (Record.Ran) Fail("task %u ran twice", Id);
            Record.Ran = true;
            Record.Threw = (FSpec.Behaviour & TaskThrows) != 0;
            Record.TakenInRun = Ledger.Run.load();
            Record.ClearsBefore = Ledger.ClearsDone.load();
            Record.ErrorEpochAtRun = Ledger.ErrorEpoch.load();
        });
        if (FSpec.Depth == 0 && TaskHolds(FSpec.Behaviour)) Holds.Hold(Id, Context.Worker());
        if constexpr (!std::is_same_v<TContext, TTaskContext>) {
            for (std::uint32_t Value = 1; Value <= ProgressValues(FSpec.Behaviour); ++Value) {
                Ledger.With(Id, [&](TRecord& Record) { Record.ProgressSent = Value; });
                Context.Progress(Value);
            }
        }
        if (FSpec.Depth < TaskMaxDepth) {
            for (unsigned I = 0; I < TaskFollowUps(FSpec.Behaviour); ++I) SubmitFollowUp(Context, I);
        }
        const bool Cancelled = Context.Cancelled();
        const bool Terminated = Context.Worker().Terminated();
        Ledger.With(Id, [&](TRecord& Record) {
            Record.CancelledAtEnd = Cancelled;
            Record.TerminatedAtEnd = Terminated;
        });
        if ((FSpec.Behaviour & TaskThrows) != 0) throw std::runtime_error("this task fails");
        return std::make_unique<TTracked>(TKind::Value, Id, FSpec.Group);
    }

private:
    inline void SubmitFollowUp(TTaskContext& Context, unsigned Index);

    TTaskOwner* FOwner;
    TTaskSpec FSpec;
    std::unique_ptr<TTracked> FPart;
};

// The continuation: hands the outcome to the owner's model.
class TTaskThen {
public:
    TTaskThen(TTaskOwner& Owner, const TTaskSpec& Spec)
        : FOwner(&Owner), FSpec(Spec), FPart(std::make_unique<TTracked>(TKind::Then, Spec.Id, Spec.Group)) {}

    void operator()(TOutcome<TValue> Outcome) { FOwner->Settled(FSpec, Outcome); }
    std::uint32_t PartId() const { return FPart->Id; }

private:
    TTaskOwner* FOwner;
    TTaskSpec FSpec;
    std::unique_ptr<TTracked> FPart;
};

// Where Spec's progress goes. A std::function is copied: its tracked part is
// shared by the copies, and goes with the last.
inline TProgressTo<std::uint32_t> MakeProgressTo(TTaskOwner& Owner, const TTaskSpec& Spec) {
    auto Part = std::make_shared<TTracked>(TKind::Sink, Spec.Id, Spec.Group);
    return {[&Owner, Spec, Part](std::uint32_t Value) { Owner.Progressed(Spec, Value); },
            LatestProgress(Spec.Then) ? TProgressDelivery::Latest : TProgressDelivery::Every};
}

// A coroutine's awaited work (Async(Target, &RunAwaited, std::move(Work))).
inline TValue RunAwaited(TTaskContext& Context, TTaskWork& Work) { return Work(Context); }

// On the worker: a follow-up task in this task's group. Refused (its parent
// cancelled), it is destroyed right there, on this worker.
void TTaskWork::SubmitFollowUp(TTaskContext& Context, unsigned Index) {
    TTaskSpec Child;
    Child.Behaviour = DerivedBehaviour(FSpec.Behaviour, Index);
    Child.Then = DerivedThen(FSpec.Then, Index);
    Child.Depth = static_cast<std::uint8_t>(FSpec.Depth + 1);
    Child.Group = FSpec.Group;
    TTaskWork Work(*FOwner, Child);
    TTaskThen Then(*FOwner, Child);
    const std::uint32_t ThenId = Then.PartId();
    // Noted before: once queued, it may settle before Submit returns here.
    Ledger.With(Child.Id, [](TRecord& Record) { Record.Added = true; });
    const bool CancelledBefore = Context.Cancelled();  // stays so
    if (Context.Submit(std::move(Work), std::move(Then))) {
        if (CancelledBefore) Fail("TTaskContext::Submit queued task %u, its parent cancelled", Child.Id);
        return;
    }
    if (!Context.Cancelled())
        Fail("TTaskContext::Submit refused task %u, its parent not cancelled", Child.Id);
    Ledger.With(Child.Id, [](TRecord& Record) { Record.Added = false; });
    Ledger.With(FSpec.Id, [](TRecord& Record) { Record.FollowUpRefused = true; });
    for (const std::uint32_t Part : {Child.Id, ThenId}) {
        Ledger.With(Part, [&](const TRecord& Record) {
            if (Record.Frees != 1 || Record.FreedOnOwner)
                Fail("task %u, refused by TTaskContext::Submit, was not destroyed on its worker", Child.Id);
        });
    }
}

}  // namespace velmora::fuzz
