// The owner's API of the pool, fuzzed against a plain reference model
// (libFuzzer; scripts/fuzz builds and runs it).
//
// Input: a sequence of owner calls, one byte each (TCall below; the byte
// modulo Codes), followed by the bytes of its arguments; at most MaxCalls of
// them. VELMORA_FUZZ_TRACE=1 in the environment lists an input's calls. The
// calls: add work (alone, through a group, or a batch), Start, Stop, Clear,
// CancelAll, Withdraw (by a predicate on the item's id), make, cancel and
// destroy a group, wait for a group, drains of either queue (full and
// bounded), the settings for the next Start (worker count 0..3,
// ReportProgress) and the error handler set or unset at once; and typed tasks
// (Tasks.h): Submit on the pool or in a group, with or without a TProgressTo,
// alone or a batch, and a coroutine that awaits Async once or twice. Work
// items run a small callback told by their behaviour byte: it may set a
// result, send a message, queue up to two follow-up items (two levels deep),
// and throw. A task's work may report progress values, queue up to two
// follow-up tasks (TTaskContext::Submit), and throw; its continuation (or the
// coroutine, resumed) checks its outcome and then may CancelAll or Clear,
// drain again (nested), submit a chained task, cancel or destroy its group,
// throw, or destroy the pool, and its progress callback may destroy the
// pool. A destroyed pool ends the input.
// Nothing sleeps; but one item or task in eight holds its worker until the
// owner lets it go (Holds.h), so that a call made meanwhile (CancelAll, a
// group's cancel or destruction, Clear, Withdraw, the drains, Stop) certainly
// finds it running.
//
// Quiet points: two calls bring the pool to one, after which nothing moves:
//   - stop: Stop, then drain both queues; the workers are gone;
//   - finish: Start if need be, then WaitUntilFinished, then drain the
//     messages; only where it must finish (workers, progress reports, and no
//     item answered without a marker still counted), else as stop.
// The input ends with a stop, then the pool and the groups are destroyed in
// either order (the input's last byte picks).
//
// What is checked (Fail aborts, and libFuzzer keeps the input):
//   - at every call: each object freed once (Tracked.h); handlers see only
//     our objects, each once, and nothing of a cancelled or destroyed group;
//     CurrentGroup() names the item's group; a result comes after its item
//     was freed; an error is of an item that threw; removal calls return
//     the number of items they freed, and only queued items; a group refuses
//     AddWork (std::logic_error) exactly when finished or cancelled; a
//     cancel leaves Done and Failed as they were and adds what it removed to
//     Cancelled; counts never fall, Finished() never unlatches, OnFinished
//     comes once and only for a finished group, when all its items are freed;
//     a bounded drain hands out no more than its limit (plus an owed part),
//     and once the work counts finished on a stopped pool, nothing of it is
//     left queued; results of cancelled items, or made while stopping, are
//     never handed out; an item running when a CancelAll or its group's
//     cancel came sees Cancelled(), and only then (or after a CancelAll
//     that may have raced it) does an item see it; a running item is
//     never freed or removed by the owner's calls;
//   - at each quiet point, against the model: the queued items (listed by a
//     Withdraw that picks none) are exactly the items queued and neither run
//     nor removed, and the only work items alive; every other item ran, was
//     removed by a removal call, or was left unrun because its group was
//     cancelled; every message and result was handed out or freed for a
//     cause the contract gives (Clear, a cancelled group, a cancelled item,
//     a stop); WorkLeft() equals the queued items plus the items answered
//     without a marker that no Clear has counted yet (a range when a Clear
//     raced them); Statistics() agree (queued, done, errors, cancelled); each
//     live group's Added and Out() are exact, Done and Failed lie within
//     what the items' fates allow (exact unless a CancelAll or a Clear raced
//     them; frozen once the group is cancelled), Finished() is as its counts
//     say and OnFinished came once if it is; an error thrown while a handler
//     was set throughout was handed to it;
//   - for tasks, at every call: a continuation is called at most once, on
//     the owner's thread, inside a drain, never once its pool or its group's
//     handle is gone, with CurrentGroup() naming its group, while its group
//     is not finished, and with the outcome its fate allows: its value
//     (which names it) when it ran and nothing cancelled it; Failed, with its
//     own exception, when its work threw; Cancelled when a removal
//     (CancelAll, Withdraw, Clear, its group's cancel) may have taken it out
//     unrun, when it was running as a CancelAll or its group's cancel came,
//     or when its report may have been cleared; and exactly that when it
//     certainly was (held), or when its group was cancelled first. Progress
//     values come in order (each one with Every, rising with Latest), on the
//     owner's thread inside a drain, never after the continuation, once the
//     task is destroyed or while its group is cancelled, and, unless the
//     task was cancelled, all of them (or the last) before its continuation.
//     A task is destroyed unsettled (its continuation, work or coroutine
//     frame going uncalled) only once its pool or its group's handle is
//     gone, and one refused (a finished or cancelled group, a cancelled
//     parent) right there. A removal's count is the items it freed plus the
//     tasks it may have found queued (exactly the queued ones while no
//     worker runs); the tasks a group's cancel removes settle later, in a
//     drain. OnFinished comes after the continuations of all the group's
//     tasks. A held task is checked as a held item is;
//   - for tasks, at each quiet point: every task is settled (and destroyed),
//     destroyed unsettled with its group's handle gone, or queued and never
//     run, as many as the work queue lists; a live group's Done and Failed
//     count its tasks as their continuations saw them; WorkLeft() and
//     Statistics() count tasks as items (Done allowing for tasks of a
//     cancelled group that a worker took and left unrun);
//   - at the end: every object ever made was freed exactly once, each part
//     of a task that was queued on the owner's thread, and a group that
//     outlives its pool is finished, cancelled, with nothing out, and
//     refuses work and tasks.
// Timing-dependent outcomes (a CancelAll or Clear that races running items,
// a Stop that drops a result) are accepted where the contract allows either;
// with the pool stopped the model is exact.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>

#include "Holds.h"
#include "Tasks.h"
#include "Tracked.h"

namespace velmora::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxCalls = 128;
constexpr std::uint32_t MaxOwnerItems = 64;  // work items, tasks and coroutines the owner's calls make
constexpr std::uint8_t MaxDepth = 2;
constexpr std::size_t GroupSlots = 3;
// Long enough never to be reached by a pool that works, on a loaded machine.
constexpr std::chrono::nanoseconds WaitLimit = 30s;

// A work item's behaviour byte.
constexpr std::uint8_t SetsResult = 1;
constexpr std::uint8_t SendsMessage = 2;
constexpr std::uint8_t Throws = 4;
std::uint8_t FollowUps(std::uint8_t Behaviour) { return std::min((Behaviour >> 3) & 3, 2); }
// One owner's item in eight holds its worker (Holds.h); follow-up work never does.
constexpr std::uint8_t HoldsWorker = 0xe0;
bool Holding(std::uint8_t Behaviour) { return (Behaviour & HoldsWorker) == HoldsWorker; }
std::uint8_t ChildBehaviour(std::uint8_t Behaviour, unsigned Index) {
    return static_cast<std::uint8_t>((Behaviour * 37U + 11U + Index * 101U) & 0x7fU);
}

// The worker callback: the item's behaviour, noted in the ledger.
void RunItem(TVelmoraThread* Thread, TObject* /*Parameters*/, TObject*& Data, TObject*& Results) {
    const auto* Item = dynamic_cast<const TWork*>(Data);
    if (Item == nullptr) Fail("a worker callback was handed something that is not a work item");
    const std::uint32_t Id = Item->Id;
    const std::uint8_t Behaviour = Item->Behaviour;
    Ledger.With(Id, [&](TRecord& Record) {
        if (Record.Ran) Fail("item %u ran twice", Id);
        Record.Ran = true;
        Record.Threw = (Behaviour & Throws) != 0;
        Record.TakenInRun = Ledger.Run.load();
        Record.ClearsBefore = Ledger.ClearsDone.load();
        Record.ErrorEpochAtRun = Ledger.ErrorEpoch.load();
    });
    if (Item->Depth == 0 && Holding(Behaviour)) Holds.Hold(Id, *Thread);
    if ((Behaviour & SetsResult) != 0) Results = new TTracked(TKind::Result, Id);
    if ((Behaviour & SendsMessage) != 0) Thread->SendMessage(std::make_unique<TTracked>(TKind::Message, Id));
    if (Item->Depth < MaxDepth) {
        for (unsigned I = 0; I < FollowUps(Behaviour); ++I) {
            auto Child = std::make_unique<TWork>(ChildBehaviour(Behaviour, I),
                                                 static_cast<std::uint8_t>(Item->Depth + 1), Item->Group);
            const std::uint32_t ChildId = Child->Id;
            // Refused (the item was cancelled): the unique_ptr frees it.
            if (Thread->AddWork(std::move(Child))) Ledger.With(ChildId, [](TRecord& R) { R.Added = true; });
        }
    }
    const bool Cancelled = Thread->Cancelled();
    const bool Terminated = Thread->Terminated();
    Ledger.With(Id, [&](TRecord& Record) {
        Record.CancelledAtEnd = Cancelled;
        Record.TerminatedAtEnd = Terminated;
    });
    if ((Behaviour & Throws) != 0) throw std::runtime_error("this item fails");
}

// One owner call in progress, for the ledger's notes on what it frees.
class TCallScope {
public:
    explicit TCallScope(TOwnerCall Call) : Outer(Ledger.BeginCall(Call)), Serial(Ledger.CallSerial()) {}
    ~TCallScope() { Ledger.EndCall(Outer); }
    TCallScope(const TCallScope&) = delete;
    TCallScope& operator=(const TCallScope&) = delete;

    const TLedger::TCallInProgress Outer;  // the call this one is made in
    const std::uint64_t Serial;
};

// One more in Count while it lives: the owner's drains in progress.
class TCountWhile {
public:
    explicit TCountWhile(std::int32_t& Count) : FCount(Count) { ++FCount; }
    ~TCountWhile() { --FCount; }
    TCountWhile(const TCountWhile&) = delete;
    TCountWhile& operator=(const TCountWhile&) = delete;

private:
    std::int32_t& FCount;
};

enum class TCall : std::uint8_t {
    Add,
    AddToGroup,
    AddBatch,
    Start,
    Stop,
    Clear,
    CancelAll,
    Withdraw,
    MakeGroup,
    CancelGroup,
    DestroyGroup,
    WaitForGroup,
    DrainMessages,
    DrainResults,
    DrainMessagesBounded,
    DrainResultsBounded,
    SetThreads,
    ToggleReportProgress,
    ToggleErrorHandler,
    QuietByStop,
    QuietByFinish,
    WhileHeld,
    StopWhileHeld,
    SubmitTask,
    SubmitWithProgress,
    AwaitTasks,
    SubmitBatch,
    DestroyGroupWhileHeld,
    Count
};
const char* CallName(TCall Call) {
    static constexpr const char* Names[] = {"Add",
                                            "AddToGroup",
                                            "AddBatch",
                                            "Start",
                                            "Stop",
                                            "Clear",
                                            "CancelAll",
                                            "Withdraw",
                                            "MakeGroup",
                                            "CancelGroup",
                                            "DestroyGroup",
                                            "WaitForGroup",
                                            "DrainMessages",
                                            "DrainResults",
                                            "DrainMessagesBounded",
                                            "DrainResultsBounded",
                                            "SetThreads",
                                            "ToggleReportProgress",
                                            "ToggleErrorHandler",
                                            "QuietByStop",
                                            "QuietByFinish",
                                            "WhileHeld",
                                            "StopWhileHeld",
                                            "SubmitTask",
                                            "SubmitWithProgress",
                                            "AwaitTasks",
                                            "SubmitBatch",
                                            "DestroyGroupWhileHeld"};
    static_assert(std::size(Names) == static_cast<std::size_t>(TCall::Count));
    return Call < TCall::Count ? Names[static_cast<std::size_t>(Call)] : "(free code: nothing)";
}
// Read once, while the program starts: no other thread exists then.
const bool Trace = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;  // NOLINT(concurrency-mt-unsafe)

// A call's byte is read modulo Codes; the codes past Count do nothing. New
// calls take free codes at the end, so that the stored inputs (the corpus,
// the regressions) keep their meaning.
constexpr std::uint8_t Codes = 32;
static_assert(static_cast<std::uint8_t>(TCall::Count) <= Codes);

// What the model knows of a group, by the number the input made it with.
struct TGroup {
    std::unique_ptr<TWorkGroup> Handle;  // null once destroyed
    bool Cancelled = false;
    TGroupCounts AtCancel;  // Done and Failed stay as they were then, but for:
    // the tasks whose continuations were running then, which settle in the
    // group afterwards, as they settled themselves.
    TGroupCounts SettlingAtCancel;
    TGroupCounts Last;  // counts never fall
    bool SeenFinished = false;
    int FinishedCalls = 0;
};

// How a task ended, as its continuation (or its coroutine) saw it.
enum class TEnd : std::uint8_t { None, Value, Failed, Cancelled };
const char* EndName(TEnd End) {
    static constexpr const char* Names[] = {"nothing", "its value", "failed", "cancelled"};
    return Names[static_cast<std::size_t>(End)];
}

// The owner's notes on one object, kept by the model (the owner's thread only).
struct TNote {
    bool Final = false;                 // settled at a quiet point: later races cannot touch it
    bool MaybeCancelledByAll = false;   // a CancelAll came while it may have been running
    bool MaybeCleared = false;          // a Clear came while its report may have been queued
    bool MustBeCancelled = false;       // a CancelAll or its group's cancel came while it was held
    bool MustBeTerminated = false;      // a Stop came while it was held
    std::uint32_t ClearsWhileHeld = 0;  // the Clear calls before this many came while it was held

    // A task's (its record).
    TTaskSpec Spec;                  // as the owner made it (not for follow-up tasks)
    std::uint32_t ThenCalls = 0;     // its continuation's calls, or its coroutine's resumptions
    TEnd End = TEnd::None;           // what they were given
    std::uint32_t ProgressSeen = 0;  // values handed to its TProgressTo
    std::uint32_t LastProgress = 0;  // the last of them
    bool Queued = false;             // certainly in the work queue (no worker ran since it was)
    bool OutOfQueue = false;         // certainly not (a removal came while no worker ran)
    bool MaybeRemoved = false;       // a removal came for it while it may have been queued

    // A coroutine's frame (its record).
    std::uint32_t Awaiting = 0;  // the task it awaits now
    bool Ended = false;          // it ran to its end: the frame going is no abandonment
};

class TFuzzRun final : public TTaskOwner {
public:
    TFuzzRun(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {
        Ledger.SetWatcher(&TFuzzRun::Watch, this);
        FPool = std::make_unique<TVelmora2>();
        FPool->SetThreadCount(tcManual);
        FPool->SetThreadCountManual(FThreads);
        FPool->SetThreadWorkerCallback(RunItem);
        FPool->SetThreadResultsCallback(
            [this](TObject*, TObject*& Results) { Handed(Results, TKind::Result); });
        FPool->SetThreadMessage([this](TObject*, TObject*& Message) { Handed(Message, TKind::Message); });
        FPool->SetThreadDroppedCallback(
            [](TObject*, TObject*&) { Fail("the dropped handler was called with every AutoFree flag on"); });
        FRunReportsProgress.push_back(false);  // run 0: stopped
    }
    ~TFuzzRun() { Ledger.SetWatcher(nullptr, nullptr); }
    TFuzzRun(const TFuzzRun&) = delete;
    TFuzzRun& operator=(const TFuzzRun&) = delete;

    // The calls, until the input or the pool (destroyed by a continuation or
    // a progress callback) ends.
    void Execute() {
        for (std::size_t Calls = 0; FPool && Calls < MaxCalls && FPos < FSize; ++Calls) {
            const auto Call = static_cast<TCall>(Next() % Codes);
            // To read a failing input: VELMORA_FUZZ_TRACE=1 lists its calls.
            if (Trace) std::fprintf(stderr, "call %zu: %s\n", Calls, CallName(Call));
            Do(Call);
        }
        if (FPool) QuietByStop();
        TearDown(FSize > 0 && (FData[FSize - 1] & 1) != 0);
    }

private:
    std::uint8_t Next() { return FPos < FSize ? FData[FPos++] : 0; }

    void Do(TCall Call) {
        switch (Call) {
            case TCall::Add: Add(Next(), -1); break;
            case TCall::AddToGroup: {
                // An empty slot adds the item alone.
                const std::uint8_t Behaviour = Next();
                Add(Behaviour, FSlots[Next() % GroupSlots]);
                break;
            }
            case TCall::AddBatch: AddBatch(); break;
            case TCall::Start: Start(); break;
            case TCall::Stop: Stop(); break;
            case TCall::Clear: Clear(); break;
            case TCall::CancelAll: CancelAll(); break;
            case TCall::Withdraw: Withdraw(); break;
            case TCall::MakeGroup: MakeGroup(Next() % GroupSlots); break;
            case TCall::CancelGroup: CancelGroup(FSlots[Next() % GroupSlots]); break;
            case TCall::DestroyGroup: DestroyGroup(Next() % GroupSlots); break;
            case TCall::WaitForGroup: WaitForGroup(FSlots[Next() % GroupSlots]); break;
            case TCall::DrainMessages: Drain([&] { FPool->CheckIncomingMessages(); }); break;
            case TCall::DrainResults: Drain([&] { FPool->CheckIncomingResults(); }); break;
            case TCall::DrainMessagesBounded: DrainBounded(false); break;
            case TCall::DrainResultsBounded: DrainBounded(true); break;
            case TCall::SetThreads:
                FThreads = Next() % 4;
                FPool->SetThreadCountManual(FThreads);
                break;
            case TCall::ToggleReportProgress:
                FReportProgress = !FReportProgress;
                FPool->SetReportProgress(FReportProgress);
                break;
            case TCall::ToggleErrorHandler: ToggleErrorHandler(); break;
            case TCall::WhileHeld: WhileHeld(); break;
            case TCall::StopWhileHeld: StopWhileHeld(); break;
            case TCall::QuietByStop: QuietByStop(); break;
            case TCall::QuietByFinish: QuietByFinish(); break;
            case TCall::SubmitTask:
            case TCall::SubmitWithProgress: {
                TTaskSpec Spec;
                Spec.Behaviour = Next();
                Spec.Then = Next();
                Spec.Group = TargetGroup(Next());
                Spec.Progress = Call == TCall::SubmitWithProgress;
                SubmitTask(Spec);
                break;
            }
            case TCall::AwaitTasks: StartCoroutine(); break;
            case TCall::SubmitBatch: SubmitBatch(); break;
            case TCall::DestroyGroupWhileHeld: DestroyGroupWhileHeld(); break;
            default: break;  // a free code
        }
    }

    // Adding work.

    void Add(std::uint8_t Behaviour, std::int32_t Group) {
        if (FOwnerItems >= MaxOwnerItems) return;
        ++FOwnerItems;
        auto Item = std::make_unique<TWork>(Behaviour, 0, Group);
        const std::uint32_t Id = Item->Id;
        Ledger.With(Id, [&](TRecord& R) { R.Holds = Holding(Behaviour); });
        if (Group == -1) {
            const TCallScope Scope(TOwnerCall::Other);
            if (!FPool->AddWork(std::move(Item))) Fail("AddWork refused an item");
            Ledger.With(Id, [](TRecord& R) { R.Added = true; });
            return;
        }
        TGroup& G = *FGroups[static_cast<std::size_t>(Group)];
        if (G.Handle->Cancelled() != G.Cancelled) Fail("group %d: Cancelled() is %d", Group, !G.Cancelled);
        const bool Finished = ReadFinished(Group);
        const bool Refuse = Finished || G.Cancelled;
        try {
            const TCallScope Scope(TOwnerCall::Other);
            if (!G.Handle->AddWork(std::move(Item))) Fail("a group's AddWork refused an item");
        } catch (const std::logic_error&) {
            if (!Refuse) Fail("group %d refused work while neither finished nor cancelled", Group);
            Ledger.With(Id, [&](TRecord& R) {
                if (R.Frees != 1) Fail("an item a group refused was not freed by its unique_ptr");
            });
            return;
        }
        if (Refuse) Fail("group %d took work while %s", Group, Finished ? "finished" : "cancelled");
        Ledger.With(Id, [](TRecord& R) { R.Added = true; });
    }

    void AddBatch() {
        const std::uint8_t Count = 1 + Next() % 8;
        const std::uint8_t Slot = Next() % (GroupSlots + 1);
        const std::uint8_t Behaviour = Next();
        const std::int32_t Group = Slot < GroupSlots ? FSlots[Slot] : -1;
        if (Slot < GroupSlots && Group < 0) return;
        for (unsigned I = 0; I < Count; ++I) Add(static_cast<std::uint8_t>(Behaviour + I * 29U), Group);
    }

    // Typed tasks (Tasks.h).

    // The group a task call names by its slot byte: a slot that holds none,
    // and the byte past the slots, name the pool (-1).
    std::int32_t TargetGroup(std::uint8_t Byte) const {
        const std::uint8_t Slot = Byte % (GroupSlots + 1);
        return Slot < GroupSlots ? FSlots[Slot] : -1;
    }

    // Submits the task Spec says, on the pool or in its group, as the owner
    // does: from a call, or from a continuation (a chained task). A group
    // refuses it (std::logic_error) exactly when finished or cancelled; its
    // work and continuation are then destroyed right there.
    void SubmitTask(TTaskSpec Spec) {
        if (Spec.Depth == 0) {
            if (FOwnerItems >= MaxOwnerItems) return;
            ++FOwnerItems;
        }
        TTaskWork Work(*this, Spec);
        TTaskThen Then(*this, Spec);
        const std::uint32_t Id = Spec.Id;
        const std::uint32_t ThenId = Then.PartId();
        Ledger.With(Id, [&](TRecord& R) { R.Holds = Spec.Depth == 0 && TaskHolds(Spec.Behaviour); });
        Note(Id).Spec = Spec;
        if (Spec.Group < 0) {
            bool Queued = false;
            {
                const TCallScope Scope(TOwnerCall::Other);
                Queued = Spec.Progress ? velmora::Submit(*FPool, std::move(Work), MakeProgressTo(*this, Spec),
                                                         std::move(Then))
                                       : velmora::Submit(*FPool, std::move(Work), std::move(Then));
            }
            if (!Queued) Fail("Submit refused task %u", Id);
            TaskQueued(Id);
            return;
        }
        TGroup& G = Group(Spec.Group);
        const bool Finished = ReadFinished(Spec.Group);
        const bool Refuse = Finished || G.Cancelled;
        try {
            const TCallScope Scope(TOwnerCall::Other);
            const bool Queued = Spec.Progress ? velmora::Submit(*G.Handle, std::move(Work),
                                                                MakeProgressTo(*this, Spec), std::move(Then))
                                              : velmora::Submit(*G.Handle, std::move(Work), std::move(Then));
            if (!Queued) Fail("a group's Submit refused task %u", Id);
        } catch (const std::logic_error&) {
            if (!Refuse)
                Fail("group %d refused task %u while neither finished nor cancelled", Spec.Group, Id);
            RequireDestroyedHere(Id, "Submit refused");
            RequireDestroyedHere(ThenId, "Submit refused");
            return;
        }
        if (Refuse)
            Fail("group %d took task %u while %s", Spec.Group, Id, Finished ? "finished" : "cancelled");
        TaskQueued(Id);
    }

    // A part of a task that a call refused: destroyed by the time it returned,
    // on the owner's thread.
    static void RequireDestroyedHere(std::uint32_t Part, const char* Call) {
        Ledger.With(Part, [&](const TRecord& R) {
            if (R.Frees != 1 || !R.FreedOnOwner) Fail("%s task %u, and did not destroy it", Call, R.Item);
        });
    }

    // Queued by the owner: certainly still queued while no worker runs.
    void TaskQueued(std::uint32_t Id) {
        Ledger.With(Id, [](TRecord& R) { R.Added = true; });
        Note(Id).Queued = !FPool->Active();
    }

    void SubmitBatch() {
        const std::uint8_t Size = Next();
        const std::int32_t Group = TargetGroup(Next());
        const std::uint8_t Behaviour = Next();
        const std::uint8_t Then = Next();
        for (unsigned I = 0; I < 1U + Size % 8U && FPool; ++I) {
            TTaskSpec Spec;
            Spec.Behaviour = static_cast<std::uint8_t>(Behaviour + I * 29U);
            Spec.Then = static_cast<std::uint8_t>(Then + I * 17U);
            Spec.Group = Group;
            Spec.Progress = (Size & 0x80) != 0;
            SubmitTask(Spec);
        }
    }

    void StartCoroutine() {
        TTaskSpec Spec;
        Spec.Behaviour = Next();
        Spec.Then = Next();
        Spec.Group = TargetGroup(Next());
        if (FOwnerItems >= MaxOwnerItems) return;
        ++FOwnerItems;
        const TCallScope Scope(TOwnerCall::Other);
        AwaitTasks(Spec, static_cast<std::uint8_t>(1 + ((Spec.Then >> 3) & 1)));
    }

    // A coroutine on the owner's thread that awaits Awaits tasks in turn
    // (Async), on the pool or in Spec's group; its frame holds a tracked
    // object. Resumed, it checks what it was given as a continuation does,
    // and acts as its Then byte says (but neither chains nor throws: an
    // exception leaving a TFireAndForget ends the program). A group that
    // refuses the task (finished or cancelled) resumes it with
    // std::logic_error at once.
    TFireAndForget AwaitTasks(TTaskSpec Spec, std::uint8_t Awaits) {
        const auto Frame = std::make_unique<TTracked>(TKind::Frame, 0, Spec.Group);
        const std::uint32_t FrameId = Frame->Id;
        for (std::uint8_t Step = 0; Step < Awaits; ++Step) {
            TTaskSpec Task = Spec;
            Task.Frame = FrameId;
            if (Step > 0) {
                Task.Behaviour = DerivedBehaviour(Spec.Behaviour, Step);
                Task.Then = DerivedThen(Spec.Then, Step);
                Task.Depth = Step;
            }
            TWorkGroup* const Target = Task.Group >= 0 ? Group(Task.Group).Handle.get() : nullptr;
            TTaskWork Work(*this, Task);
            const std::uint32_t Id = Task.Id;
            Ledger.With(Id, [&](TRecord& R) { R.Holds = Task.Depth == 0 && TaskHolds(Task.Behaviour); });
            Note(Id).Spec = Task;
            Note(FrameId).Awaiting = Id;
            const bool Refuse =
                Target != nullptr && (ReadFinished(Task.Group) || Group(Task.Group).Cancelled);
            // Noted before: the coroutine is suspended once the task is queued.
            if (!Refuse) TaskQueued(Id);
            TEnd End = TEnd::None;
            try {
                TValue Value = Target != nullptr ? co_await Async(*Target, &RunAwaited, std::move(Work))
                                                 : co_await Async(*FPool, &RunAwaited, std::move(Work));
                CheckValue(Id, Value);
                End = TEnd::Value;
            } catch (const TTaskCancelled&) {
                End = TEnd::Cancelled;
            } catch (const std::logic_error&) {
                if (!Refuse)
                    Fail("group %d refused task %u while neither finished nor cancelled", Task.Group, Id);
                RequireDestroyedHere(Id, "Async refused");
                break;
            } catch (const std::runtime_error& Error) {
                CheckError(Id, std::make_exception_ptr(Error));
                End = TEnd::Failed;
            }
            if (Refuse) Fail("group %d took task %u while finished or cancelled", Task.Group, Id);
            const TSettling Settling(*this, Task, End);
            SettledAs(Task, End);
            const TThenAction Action = ActionOf(Task.Then);
            if (Action != TThenAction::Chain && Action != TThenAction::Throw) Act(Task, Action);
            if (!FPool || (Task.Group >= 0 && !Group(Task.Group).Handle)) break;
        }
        Note(FrameId).Ended = true;
    }

    // TTaskOwner: a continuation.
    void Settled(const TTaskSpec& Spec, TOutcome<TValue>& Outcome) override {
        const TEnd End = Outcome.HasValue() ? TEnd::Value : Outcome.Failed() ? TEnd::Failed : TEnd::Cancelled;
        if (End == TEnd::Value) CheckValue(Spec.Id, Outcome.Get());
        if (End == TEnd::Failed) CheckError(Spec.Id, Outcome.Error());
        const TSettling Settling(*this, Spec, End);
        SettledAs(Spec, End);
        Act(Spec, ActionOf(Spec.Then));
    }

    // While a continuation, or a coroutine's step, runs: its task settles in
    // its group only afterwards, as it settled itself, even if the group was
    // cancelled meanwhile (CancelGroup counts it then).
    class TSettling {
    public:
        TSettling(TFuzzRun& Run, const TTaskSpec& Spec, TEnd End) : FRun(Run) {
            FRun.FSettling.push_back({Spec.Group, End});
        }
        ~TSettling() { FRun.FSettling.pop_back(); }
        TSettling(const TSettling&) = delete;
        TSettling& operator=(const TSettling&) = delete;

    private:
        TFuzzRun& FRun;
    };

    static void CheckValue(std::uint32_t Id, const TValue& Value) {
        if (!Value) Fail("task %u settled with a null value", Id);
        Ledger.With(Value->Id, [&](const TRecord& R) {
            if (R.Kind != TKind::Value || R.Item != Id) Fail("task %u settled with another task's value", Id);
        });
    }

    static void CheckError(std::uint32_t Id, const std::exception_ptr& Error) {
        try {
            std::rethrow_exception(Error);
        } catch (const std::runtime_error& Thrown) {
            if (std::strcmp(Thrown.what(), "this task fails") != 0)
                Fail("task %u failed with an exception not its work's: %s", Id, Thrown.what());
        } catch (...) {
            Fail("task %u failed with an exception not its work's", Id);
        }
    }

    // Where and when a task may settle, and whether End is what its fate
    // allows (the header lists the rules).
    void SettledAs(const TTaskSpec& Spec, TEnd End) {
        const std::uint32_t Id = Spec.Id;
        if (Trace) std::fprintf(stderr, "  task %u settled as %s\n", Id, EndName(End));
        if (!Ledger.OnOwner()) Fail("task %u settled on a thread other than the owner's", Id);
        if (FDrains == 0) Fail("task %u settled outside a drain", Id);
        if (!FPool) Fail("task %u settled after its pool was destroyed", Id);
        TNote& N = Note(Id);
        if (++N.ThenCalls != 1) Fail("task %u settled twice", Id);
        const TRecord R = Record(Id);
        if (!R.Added) Fail("task %u settled, never queued", Id);
        if (R.Frees != 0) Fail("task %u settled after it was destroyed", Id);
        TWorkGroup* Handle = nullptr;
        bool GroupCancelled = false;
        if (Spec.Group >= 0) {
            const TGroup& G = Group(Spec.Group);
            if (!G.Handle) Fail("task %u settled after its group's handle was destroyed", Id);
            if (G.Handle->Finished()) Fail("group %d finished before its task %u settled", Spec.Group, Id);
            Handle = G.Handle.get();
            GroupCancelled = G.Cancelled;
        }
        if (FPool->CurrentGroup() != Handle)
            Fail("CurrentGroup() does not name the group of task %u as it settles", Id);

        const char* Why = nullptr;
        if (!R.Ran) {
            if (End != TEnd::Cancelled)
                Why = "it never ran";
            else if (!N.MaybeRemoved && !GroupCancelled)
                Why = "it never ran, yet no removal and no cancel of its group came";
        } else if (GroupCancelled) {
            if (End != TEnd::Cancelled) Why = "its group was cancelled";
        } else if (R.Threw) {
            if (End == TEnd::Value || (End == TEnd::Cancelled && !N.MaybeCleared)) Why = "its work threw";
        } else if (R.CancelledAtEnd || N.MustBeCancelled) {
            if (End != TEnd::Cancelled) Why = "it was cancelled while it ran";
        } else if (End == TEnd::Failed) {
            Why = "its work did not throw";
        } else if (End == TEnd::Cancelled && !N.MaybeCancelledByAll && !N.MaybeCleared) {
            Why = "nothing cancelled it";
        }
        if (Why != nullptr) Fail("task %u settled as %s, yet %s", Id, EndName(End), Why);
        if (Spec.Progress && End != TEnd::Cancelled) {
            const bool AllHandedOut = LatestProgress(Spec.Then) ? N.LastProgress == R.ProgressSent
                                                                : N.ProgressSeen == R.ProgressSent;
            if (!AllHandedOut)
                Fail("task %u settled as %s with %u of its %u progress values handed out (the last %u)", Id,
                     EndName(End), N.ProgressSeen, R.ProgressSent, N.LastProgress);
        }
        N.End = End;
    }

    // What a continuation does once it has checked its outcome.
    void Act(const TTaskSpec& Spec, TThenAction Action) {
        switch (Action) {
            case TThenAction::None: return;
            case TThenAction::Remove:
                if ((Spec.Then & 0x80) != 0)
                    Clear();
                else
                    CancelAll();
                return;
            case TThenAction::Drain:
                // What is due waits for the outermost drain; nothing of this
                // task is handed out again.
                DrainBoth();
                return;
            case TThenAction::Chain: {
                if (Spec.Depth >= TaskMaxDepth) return;
                TTaskSpec Next;
                Next.Behaviour = DerivedBehaviour(Spec.Behaviour, 2);
                Next.Then = DerivedThen(Spec.Then, 2);
                Next.Depth = static_cast<std::uint8_t>(Spec.Depth + 1);
                Next.Group = Spec.Group;
                SubmitTask(Next);
                return;
            }
            case TThenAction::CancelGroup:
                if (Spec.Group >= 0) CancelGroup(Spec.Group);
                return;
            case TThenAction::DestroyGroup: {
                for (std::uint8_t Slot = 0; Slot < GroupSlots; ++Slot)
                    if (FSlots[Slot] == Spec.Group && Spec.Group >= 0) DestroyGroup(Slot);
                return;
            }
            case TThenAction::Throw: throw TThenThrew{};
            case TThenAction::DestroyPool: DestroyPool(); return;
        }
    }

    // TTaskOwner: a progress value.
    void Progressed(const TTaskSpec& Spec, std::uint32_t Value) override {
        const std::uint32_t Id = Spec.Id;
        if (!Ledger.OnOwner()) Fail("progress of task %u on a thread other than the owner's", Id);
        if (FDrains == 0) Fail("progress of task %u outside a drain", Id);
        if (!FPool) Fail("progress of task %u after its pool was destroyed", Id);
        TNote& N = Note(Id);
        if (N.ThenCalls != 0) Fail("progress of task %u after its continuation", Id);
        const TRecord R = Record(Id);
        if (R.Frees != 0) Fail("progress of task %u after it was destroyed", Id);
        if (Value > R.ProgressSent)
            Fail("progress value %u of task %u before its work reported it", Value, Id);
        TWorkGroup* Handle = nullptr;
        if (Spec.Group >= 0) {
            const TGroup& G = Group(Spec.Group);
            if (!G.Handle) Fail("progress of task %u after its group's handle was destroyed", Id);
            if (G.Cancelled) Fail("progress of task %u of cancelled group %d", Id, Spec.Group);
            Handle = G.Handle.get();
        }
        if (FPool->CurrentGroup() != Handle)
            Fail("CurrentGroup() does not name the group of task %u's progress", Id);
        const bool InOrder = LatestProgress(Spec.Then) ? Value > N.LastProgress : Value == N.LastProgress + 1;
        if (!InOrder) Fail("progress of task %u: %u after %u", Id, Value, N.LastProgress);
        N.LastProgress = Value;
        ++N.ProgressSeen;
        if (Trace) std::fprintf(stderr, "  task %u: progress %u\n", Id, Value);
        if (ProgressDestroysPool(Spec.Then)) DestroyPool();
    }

    // From a continuation, a resumed coroutine or a progress callback: the
    // input ends once the drain it is in returns.
    void DestroyPool() {
        if (Trace) std::fprintf(stderr, "  the pool is destroyed\n");
        const TCallScope Scope(TOwnerCall::PoolDestroy);
        FPool.reset();
    }

    // The ledger's watcher: an object destroyed on the owner's thread. A
    // task's continuation, work or coroutine frame that goes while the task
    // is queued and unsettled goes unsettled: only its pool or its group's
    // handle going allows that.
    static void Watch(void* Run, std::uint32_t Id) { static_cast<TFuzzRun*>(Run)->Destroyed(Id); }
    void Destroyed(std::uint32_t Id) {
        const TRecord R = Record(Id);
        std::uint32_t Task = Id;
        const char* What = "its work";
        if (R.Kind == TKind::Then) {
            Task = R.Item;
            What = "its continuation";
        } else if (R.Kind == TKind::Frame) {
            if (Note(Id).Ended || Note(Id).Awaiting == 0) return;
            Task = Note(Id).Awaiting;
            What = "its coroutine's frame";
        } else if (R.Kind != TKind::Task) {
            return;
        }
        const TRecord T = Task == Id ? R : Record(Task);
        if (!T.Added || Note(Task).ThenCalls != 0) return;
        if (Trace) std::fprintf(stderr, "  task %u: %s destroyed unsettled\n", Task, What);
        const bool GroupGone = T.Group >= 0 && !Group(T.Group).Handle;
        if (FPool && !GroupGone)
            Fail("task %u: %s was destroyed unsettled, with its pool and its group's handle alive", Task,
                 What);
    }

    // Starting and stopping.

    void Start() {
        if (!FPool->Active() && FThreads > 0) {
            // Stamped before the workers exist, so that they read it.
            Ledger.Run = static_cast<std::uint32_t>(FRunReportsProgress.size());
            FRunReportsProgress.push_back(FReportProgress);
        }
        const bool Before = FPool->Active();
        {
            const TCallScope Scope(TOwnerCall::Other);
            FPool->Start();
        }
        if (FPool->Active() != (Before || FThreads > 0))
            Fail("Start with %d workers: Active() is wrong", FThreads);
        // Workers may take any queued task from now on.
        if (FPool->Active())
            for (TNote& Note : FNotes) Note.Queued = false;
    }

    void Stop() {
        // Held items are let go by the stop itself; they were held through
        // every Clear so far.
        for (const std::uint32_t Id : Holds.Held()) {
            NoteHeldUntilNow(Id);
            Note(Id).MustBeTerminated = true;
        }
        {
            const TCallScope Scope(TOwnerCall::Other);
            FPool->Stop();
        }
        if (FPool->Active()) Fail("Active() after Stop");
        Ledger.Run = 0;
    }

    // Removing work.

    void Clear() {
        const bool Running = FPool->Active();
        {
            const TCallScope Scope(TOwnerCall::Clear);
            FPool->Clear();
        }
        FClearRuns.push_back(Running ? Ledger.Run.load() : 0);
        ++Ledger.ClearsDone;
        GrowNotes(Ledger.Size());
        for (TNote& Note : FNotes)
            if (!Note.Final) Note.MaybeCleared = true;
        // Its queued tasks and its reports settle as cancelled in the next
        // drain (or go unsettled, their group's handle gone).
        static_cast<void>(RemovableTasks([](const TRecord&) { return true; }, Running, 0));
        if (Running) return;
        // Stopped, nothing moves: the queues are empty, every item answered,
        // every plain object freed.
        if (FPool->WorkLeft() != 0)
            Fail("WorkLeft() is %ld after a Clear while stopped", static_cast<long>(FPool->WorkLeft()));
        for (const TRecord& Record : Ledger.Snapshot())
            if (Record.Frees != 1 && Record.Kind != TKind::Task && !IsTaskPart(Record.Kind))
                Fail("an object (kind %d) is alive after a Clear while stopped",
                     static_cast<int>(Record.Kind));
    }

    // The plain items the call with Serial freed on the owner's thread:
    // removed from the work queue, never run. (A task it removed settles
    // later, in a drain; one it destroyed unsettled, its group's handle gone,
    // the watcher checks.)
    static std::int32_t RemovedIn(std::uint64_t Serial) {
        std::int32_t Removed = 0;
        for (const TRecord& Record : Ledger.Snapshot()) {
            if (!Record.FreedOnOwner || Record.FreedInCall != Serial) continue;
            if (Record.Kind == TKind::Task || IsTaskPart(Record.Kind)) continue;
            if (Record.Kind != TKind::Work) Fail("a removal call freed a result or message");
            if (Record.Ran) Fail("a removal call freed an item that had run");
            ++Removed;
        }
        return Removed;
    }

    // How many tasks a removal that takes those Picks accepts may have found
    // queued: Low certainly (no worker ran since they were), High at most.
    // Read once the call has returned, with the call's Serial: a task it
    // removed is then alive and unsettled (it settles in a later drain), or
    // was destroyed in the call (its group's handle gone). Notes the tasks as
    // maybe removed, and as certainly out of the queue when no worker runs.
    struct TTaskRange {
        std::int64_t Low = 0;
        std::int64_t High = 0;
    };
    template <class TPicks>
    TTaskRange RemovableTasks(TPicks Picks, bool Running, std::uint64_t Serial) {
        TTaskRange Range;
        const std::vector<TRecord> Records = Ledger.Snapshot();
        GrowNotes(Records.size());
        for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
            const TRecord& R = Records[Id];
            if (R.Kind != TKind::Task || R.Ran || !Picks(R)) continue;
            TNote& N = FNotes[Id];
            const bool Here = R.Frees == 0 || (Serial != 0 && R.FreedOnOwner && R.FreedInCall == Serial);
            if (!Here || N.ThenCalls != 0 || N.OutOfQueue) continue;
            if (N.Queued) ++Range.Low;
            ++Range.High;
            N.MaybeRemoved = true;
            if (!Running) {
                N.Queued = false;
                N.OutOfQueue = true;
            }
        }
        return Range;
    }

    // A removal's count: the plain items it freed, and tasks within Range.
    // Returns the items it freed.
    std::int32_t Removed(std::uint64_t Serial, std::int32_t Said, std::intptr_t LeftBefore, bool Running,
                         const char* Call, TTaskRange Range) {
        const std::int32_t Freed = RemovedIn(Serial);
        const std::int64_t Tasks = static_cast<std::int64_t>(Said) - Freed;
        if (Tasks < Range.Low || Tasks > Range.High)
            Fail("%s said it removed %d, freeing %d items, with %ld..%ld tasks it may have found queued",
                 Call, Said, Freed, static_cast<long>(Range.Low), static_cast<long>(Range.High));
        FRemovedByCancels += static_cast<std::uint64_t>(Said);
        if (!Running && FPool->WorkLeft() != LeftBefore - Said)
            Fail("%s while stopped: WorkLeft() went from %ld to %ld, removing %d", Call,
                 static_cast<long>(LeftBefore), static_cast<long>(FPool->WorkLeft()), Said);
        return Freed;
    }

    void CancelAll() {
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const TCallScope Scope(TOwnerCall::CancelAll);
        const std::int32_t Said = FPool->CancelAll();
        const TTaskRange Tasks = RemovableTasks([](const TRecord&) { return true; }, Running, Scope.Serial);
        Removed(Scope.Serial, Said, LeftBefore, Running, "CancelAll", Tasks);
        if (!Running && FPool->Statistics().Queued != 0) Fail("CancelAll while stopped left items queued");
        if (!Running) return;
        GrowNotes(Ledger.Size());
        for (TNote& Note : FNotes)
            if (!Note.Final) Note.MaybeCancelledByAll = true;
    }

    void Withdraw() {
        const std::uint8_t Modulus = 2 + Next() % 4;
        Withdraw(Modulus, Next() % Modulus);
    }

    // Picks the items whose id is Rest modulo Modulus, and every task when
    // Rest is 0 (the pick sees a task, not what it holds).
    void Withdraw(std::uint8_t Modulus, std::uint8_t Rest) {
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const bool PickTasks = Rest == 0;
        std::vector<std::uint32_t> Picked;
        std::size_t PickedTasks = 0;
        const TCallScope Scope(TOwnerCall::Withdraw);
        const std::int32_t Said = FPool->Withdraw([&](const TObject& Data) {
            if (dynamic_cast<const TTaskItem*>(&Data) != nullptr) {
                PickedTasks += PickTasks ? 1 : 0;
                return PickTasks;
            }
            const auto* Item = dynamic_cast<const TWork*>(&Data);
            if (Item == nullptr)
                Fail("Withdraw's Pick was shown something that is neither a work item nor a task");
            const bool Pick = Item->Id % Modulus == Rest;
            if (Pick) Picked.push_back(Item->Id);
            return Pick;
        });
        if (static_cast<std::size_t>(Said) != Picked.size() + PickedTasks)
            Fail("Withdraw said %d, Pick took %zu items and %zu tasks", Said, Picked.size(), PickedTasks);
        for (const std::uint32_t Id : Picked)
            Ledger.With(Id, [&](TRecord& R) {
                if (R.Frees != 1 || R.FreedInCall != Scope.Serial)
                    Fail("item %u picked by Withdraw was not freed by it", Id);
            });
        const TTaskRange Tasks =
            RemovableTasks([&](const TRecord&) { return PickTasks; }, Running, Scope.Serial);
        Removed(Scope.Serial, Said, LeftBefore, Running, "Withdraw", Tasks);
    }

    // Groups.

    bool ReadFinished(std::int32_t Number) {
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Finished = G.Handle->Finished();
        if (G.SeenFinished && !Finished) Fail("group %d: Finished() unlatched", Number);
        if (Finished && !G.SeenFinished) {
            G.SeenFinished = true;
            // Once the pool is gone, what was out settled cancelled unseen.
            if (FPool) RequireItemsFreed(Number);
        }
        return Finished;
    }

    // A finished group has settled every item, and an item settles only after
    // it was freed (AutoFreeData), or, when it failed, once its error was
    // handed out with it; a task only after its continuation, and it is
    // destroyed right after it settled.
    void RequireItemsFreed(std::int32_t Number) {
        const std::vector<TRecord> Records = Ledger.Snapshot();
        for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
            const TRecord& Record = Records[Id];
            if (Record.Group != Number || !Record.Added) continue;
            if (Record.Kind == TKind::Work && Record.Frees == 0)
                Fail("group %d finished while its item %u is alive", Number, Id);
            if (Record.Kind == TKind::Task && (Record.Frees == 0 || Note(Id).ThenCalls == 0))
                Fail("group %d finished before its task %u settled", Number, Id);
        }
    }

    TGroupCounts ReadCounts(std::int32_t Number) {
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const TGroupCounts Counts = G.Handle->Counts();
        const TGroupCounts& Last = G.Last;
        if (Counts.Added < Last.Added || Counts.Done < Last.Done || Counts.Failed < Last.Failed ||
            Counts.Cancelled < Last.Cancelled)
            Fail("group %d: a count fell", Number);
        if (Counts.Out() > Counts.Added) Fail("group %d settled more items than were added", Number);
        if (G.Cancelled && (Counts.Done < G.AtCancel.Done || Counts.Failed < G.AtCancel.Failed ||
                            Counts.Done > G.AtCancel.Done + G.SettlingAtCancel.Done ||
                            Counts.Failed > G.AtCancel.Failed + G.SettlingAtCancel.Failed))
            Fail("group %d: Done or Failed moved after its cancel", Number);
        G.Last = Counts;
        return Counts;
    }

    void MakeGroup(std::uint8_t Slot) {
        if (FSlots[Slot] >= 0) DestroyGroup(Slot);
        const auto Number = static_cast<std::int32_t>(FGroups.size());
        auto& G = *FGroups.emplace_back(std::make_unique<TGroup>());
        G.Handle = std::make_unique<TWorkGroup>(*FPool);
        G.Handle->SetOnFinished([this, Number](TWorkGroup& Group) {
            RequireOutermost("OnFinished", Number);
            TGroup& Model = *FGroups[static_cast<std::size_t>(Number)];
            if (&Group != Model.Handle.get()) Fail("OnFinished of group %d got another group", Number);
            if (!ReadFinished(Number)) Fail("OnFinished of group %d before it finished", Number);
            if (++Model.FinishedCalls != 1) Fail("OnFinished of group %d called twice", Number);
        });
        G.Handle->SetOnProgress([this, Number](TWorkGroup&, const TGroupCounts& Counts) {
            RequireOutermost("OnProgress", Number);
            if (!(ReadCounts(Number) == Counts))
                Fail("OnProgress of group %d: counts differ from Counts()", Number);
        });
        FSlots[Slot] = Number;
    }

    // A group's callbacks run at the end of the outermost drain only.
    void RequireOutermost(const char* Callback, std::int32_t Number) const {
        if (FDrains != 1 || !FSettling.empty())
            Fail("%s of group %d ran inside a nested drain or a continuation", Callback, Number);
    }

    void CancelGroup(std::int32_t Number) {
        if (Number < 0) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const TGroupCounts Before = ReadCounts(Number);
        const bool WasFinished = ReadFinished(Number);
        std::int32_t Said = 0;
        std::int32_t Freed = 0;
        {
            const TCallScope Scope(TOwnerCall::GroupCancel);
            Said = G.Handle->Cancel();
            const TTaskRange Tasks = RemovableTasks([Number](const TRecord& R) { return R.Group == Number; },
                                                    Running, Scope.Serial);
            Freed = Removed(Scope.Serial, Said, LeftBefore, Running, "a group's Cancel", Tasks);
        }
        if ((G.Cancelled || WasFinished) && Said != 0)
            Fail("Cancel of a group cancelled or finished removed %d", Said);
        if (!G.Handle->Cancelled()) Fail("group %d: Cancelled() false after Cancel", Number);
        // The items it removed settle at once; its tasks removed in the next
        // drain, after their continuations.
        const TGroupCounts After = G.Handle->Counts();
        if (After.Done != Before.Done || After.Failed != Before.Failed ||
            After.Cancelled != Before.Cancelled + static_cast<std::uint64_t>(Freed))
            Fail("group %d: Cancel removed %d, %d of them items, but the counts moved otherwise", Number,
                 Said, Freed);
        if (!G.Cancelled) {
            G.AtCancel = After;
            for (const auto& [Group, End] : FSettling) {
                if (Group != Number) continue;
                G.SettlingAtCancel.Done += End == TEnd::Value ? 1 : 0;
                G.SettlingAtCancel.Failed += End == TEnd::Failed ? 1 : 0;
            }
        }
        G.Cancelled = true;
        ReadCounts(Number);
    }

    void DestroyGroup(std::uint8_t Slot) {
        const std::int32_t Number = FSlots[Slot];
        if (Number < 0) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const std::uint64_t CancelledBefore = FPool->Statistics().Cancelled;
        {
            // Removes (and frees) its queued items, like a cancel, and
            // destroys its tasks unsettled: those queued, and those due.
            const TCallScope Scope(TOwnerCall::GroupDestroy);
            G.Handle.reset();
            const auto Said = static_cast<std::int32_t>(FPool->Statistics().Cancelled - CancelledBefore);
            const TTaskRange Tasks = RemovableTasks([Number](const TRecord& R) { return R.Group == Number; },
                                                    Running, Scope.Serial);
            Removed(Scope.Serial, Said, LeftBefore, Running, "destroying a group", Tasks);
        }
        FSlots[Slot] = -1;
    }

    void WaitForGroup(std::int32_t Number) {
        if (Number < 0 || !FPool->Active()) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        if (ReadCounts(Number).Added == 0 && !G.Cancelled) return;  // would never finish
        {
            const TOpenGate Gate(*this);
            bool Finished = false;
            // Called again after a continuation's exception, which leaves it.
            while (!Drain([&] { Finished = G.Handle->WaitUntilFinished(WaitLimit); }) && FPool && G.Handle) {
            }
            // False at once when a continuation destroyed the pool or the group.
            if (!FPool || !G.Handle) return;
            if (!Finished) Fail("group %d did not finish within the limit on a running pool", Number);
        }
        if (!ReadFinished(Number) || ReadCounts(Number).Out() != 0)
            Fail("group %d waited for, not finished", Number);
    }

    // Draining.

    void DrainBounded(bool Results) {
        const std::int32_t MaxItems = Next() % 4;
        const std::chrono::nanoseconds Budget = (Next() & 1) != 0 ? 0s : 1s;
        const std::uint64_t Before = FPool->HandedOutSoFar();
        FHandedOutNested = 0;
        Drain([&] {
            if (Results)
                FPool->CheckIncomingResults(MaxItems, Budget);
            else
                FPool->CheckIncomingMessages(MaxItems, Budget);
        });
        if (!FPool) return;
        // An error's result is owed with it even past the limit. A task's
        // continuation counts like a result, its due ones included; what a
        // drain nested in a continuation hands out is that drain's.
        const std::uint64_t Limit = Results && MaxItems > 0 ? MaxItems + 1 : MaxItems;
        const std::uint64_t HandedOut = FPool->HandedOutSoFar() - Before - FHandedOutNested;
        if (HandedOut > Limit) Fail("a bounded drain (%d items) handed out %lu", MaxItems, HandedOut);
        // What a worker queued with an item's marker is handed out with it: with
        // the work counted finished on a stopped pool, no result or failed item
        // is left queued.
        if (!Results || FPool->Active() || FPool->WorkLeft() != 0) return;
        for (const TRecord& Record : Ledger.Snapshot()) {
            const bool Queued = Record.Kind == TKind::Result || (Record.Kind == TKind::Work && Record.Ran);
            if (Queued && Record.Frees == 0)
                Fail("WorkFinished() after a bounded drain, yet %s %u is still queued",
                     Record.Kind == TKind::Result ? "result" : "failed item", Record.Item);
        }
    }

    // The results and message handlers.
    void Handed(TObject* Obj, TKind Kind) {
        const auto* Tracked = dynamic_cast<const TTracked*>(Obj);
        if (Tracked == nullptr) Fail("a handler was handed something that is not ours");
        std::uint32_t Item = 0;
        Ledger.With(Tracked->Id, [&](TRecord& R) {
            if (R.Kind != Kind)
                Fail("the %s handler got an object of kind %d", Kind == TKind::Result ? "results" : "message",
                     static_cast<int>(R.Kind));
            if (R.Handed) Fail("object %u handed out twice", Tracked->Id);
            R.Handed = true;
            Item = R.Item;
        });
        std::int32_t Group = -1;
        Ledger.With(Item, [&](TRecord& R) {
            Group = R.Group;
            if (!R.Ran) Fail("a result or message of item %u, which never ran", Item);
            // The worker frees the item before it queues the report.
            // With AutoFreeResults on, the result of a cancelled item is dropped.
            if (Kind == TKind::Result && R.CancelledAtEnd)
                Fail("the result of item %u, cancelled while it ran, was handed out", Item);
            // And so is one made while the pool is stopping.
            if (Kind == TKind::Result && R.TerminatedAtEnd)
                Fail("the result of item %u, made while the pool was stopping, was handed out", Item);
            if (Kind == TKind::Result && R.Frees != 1)
                Fail("the result of item %u was handed out before the item was freed", Item);
        });
        RequireCurrentGroup(Group);
    }

    void HandedError(const std::exception_ptr& Error, TObject* Data) {
        if (!Error) Fail("the error handler got no exception");
        const auto* Item = dynamic_cast<const TWork*>(Data);
        if (Item == nullptr) Fail("the error handler got no work item");
        Ledger.With(Item->Id, [&](TRecord& R) {
            if (!R.Ran || !R.Threw) Fail("the error handler got item %u, which did not throw", Item->Id);
            if (R.Handed) Fail("the error of item %u handed out twice", Item->Id);
            R.Handed = true;
        });
        RequireCurrentGroup(Item->Group);
    }

    void RequireCurrentGroup(std::int32_t Number) {
        TWorkGroup* Current = FPool->CurrentGroup();
        if (Number < 0) {
            if (Current != nullptr) Fail("CurrentGroup() names a group for an ungrouped item");
            return;
        }
        const TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        if (!G.Handle) Fail("something of destroyed group %d was handed out", Number);
        if (G.Cancelled) Fail("something of cancelled group %d was handed out", Number);
        if (Current != G.Handle.get()) Fail("CurrentGroup() does not name group %d", Number);
    }

    void ToggleErrorHandler() {
        FErrorHandler = !FErrorHandler;
        if (FErrorHandler)
            FPool->SetThreadErrorCallback([this](TObject*, const std::exception_ptr& Error, TObject*& Data) {
                HandedError(Error, Data);
            });
        else
            FPool->SetThreadErrorCallback({});
        // Raised after the change: an item that reads the new epoch throws
        // after the handler was set.
        ++Ledger.ErrorEpoch;
    }

    // Holding items.

    // While it lives, no item is held: for the calls that wait for workers.
    // The items held until now note the Clears they were held through.
    class TOpenGate {
    public:
        explicit TOpenGate(TFuzzRun& Run) {
            for (const std::uint32_t Id : Holds.Held()) Run.NoteHeldUntilNow(Id);
            Holds.SetOpen(true);
        }
        ~TOpenGate() { Holds.SetOpen(false); }
        TOpenGate(const TOpenGate&) = delete;
        TOpenGate& operator=(const TOpenGate&) = delete;
    };

    void NoteHeldUntilNow(std::uint32_t Id) { Note(Id).ClearsWhileHeld = Ledger.ClearsDone; }

    // A call made while an item certainly runs: the model knows what it must
    // do to that item.
    void WhileHeld() {
        const std::uint8_t Action = Next() % 5;
        const std::optional<std::uint32_t> Held = AwaitHeld();
        if (!Held) return;
        const std::uint32_t Id = *Held;
        std::int32_t Group = -1;
        Ledger.With(Id, [&](TRecord& R) { Group = R.Group; });
        if (FPool->Statistics().Running < 1) Fail("Statistics().Running is 0 while item %u runs", Id);
        switch (Action) {
            case 0:
                CancelAll();
                Note(Id).MustBeCancelled = true;
                break;
            case 1:
                // An item alone, or of a group cancelled already: a CancelAll.
                if (Group < 0 || GroupGone(Group))
                    CancelAll();
                else
                    CancelGroup(Group);
                Note(Id).MustBeCancelled = true;
                break;
            case 2: Withdraw(1, 0); break;
            case 3: Clear(); break;
            default: DrainBoth(); break;
        }
        ReleaseHeld(Id);
    }

    // The group of an item or task that certainly runs destroyed: it must
    // see Cancelled(), and a task's continuation is never called. One alone,
    // or of a group gone already: a CancelAll.
    void DestroyGroupWhileHeld() {
        const std::optional<std::uint32_t> Held = AwaitHeld();
        if (!Held) return;
        const std::uint32_t Id = *Held;
        std::int32_t Group = -1;
        Ledger.With(Id, [&](TRecord& R) { Group = R.Group; });
        std::optional<std::uint8_t> Slot;
        for (std::uint8_t S = 0; S < GroupSlots; ++S)
            if (Group >= 0 && FSlots[S] == Group) Slot = S;
        if (Slot)
            DestroyGroup(*Slot);
        else
            CancelAll();
        Note(Id).MustBeCancelled = true;
        ReleaseHeld(Id);
    }

    // After a call made while Id was held: still running, so not freed.
    void ReleaseHeld(std::uint32_t Id) {
        // A continuation that destroyed the pool let the worker go on.
        if (FPool)
            Ledger.With(Id, [&](TRecord& R) {
                if (R.Frees != 0) Fail("item %u was freed while its callback ran", Id);
            });
        NoteHeldUntilNow(Id);
        Holds.Release(Id);
    }

    // Stop, with an item certainly running: it must see Terminated(), and
    // its result is dropped.
    void StopWhileHeld() {
        if (AwaitHeld()) Stop();
    }

    // An item held now, waiting for one when one is queued on a running
    // pool; none otherwise.
    std::optional<std::uint32_t> AwaitHeld() {
        if (!FPool->Active()) return std::nullopt;
        std::optional<std::uint32_t> Held = Holds.WaitForHeld(0s);
        if (Held) return Held;
        // One queued will be taken (unless its group was cancelled: it is
        // left unrun then; nor a task a removal may have taken out).
        bool Coming = false;
        const std::vector<TRecord> Records = Ledger.Snapshot();
        for (std::uint32_t Id = 0; Id < Records.size() && !Coming; ++Id) {
            const TRecord& R = Records[Id];
            if (!R.Holds || !R.Added || R.Ran || R.Frees != 0 || GroupGone(R.Group)) continue;
            Coming = R.Kind != TKind::Task || (!Note(Id).MaybeRemoved && !Note(Id).OutOfQueue);
        }
        if (!Coming) return std::nullopt;
        Held = Holds.WaitForHeld(WaitLimit);
        if (!Held) Fail("no item held within the limit, with one queued on a running pool");
        return Held;
    }

    bool GroupGone(std::int32_t Number) const {
        return Number >= 0 && (!FGroups[static_cast<std::size_t>(Number)]->Handle ||
                               FGroups[static_cast<std::size_t>(Number)]->Cancelled);
    }

    // Draining. Continuations and progress run only inside the owner's
    // drains: FDrains counts those in progress.

    // One drain: false when a continuation's exception left it, as the
    // contract allows (what is left waits for the next drain). The caller
    // looks at FPool afterwards: a continuation may have destroyed it.
    template <class TFn>
    bool Drain(TFn Fn) {
        const TCallScope Scope(TOwnerCall::Drain);
        // One nested right in an outermost one (in a continuation): what it
        // hands out is not the outer one's (a bounded drain's budget).
        const bool Nested = FDrains == 1;
        const std::uint64_t Before = Nested ? FPool->HandedOutSoFar() : 0;
        bool Ended = true;
        {
            const TCountWhile InDrain(FDrains);
            try {
                Fn();
            } catch (const TThenThrew&) {
                Ended = false;
            }
        }
        if (Nested && FPool) FHandedOutNested += FPool->HandedOutSoFar() - Before;
        return Ended;
    }

    // A drain of each queue, messages first, unless the pool goes.
    void DrainBoth() {
        Drain([&] { FPool->CheckIncomingMessages(); });
        if (FPool) Drain([&] { FPool->CheckIncomingResults(); });
    }

    // Both queues, again until neither drain was left by an exception: then
    // nothing is queued for the owner and nothing is due. False when the pool
    // went.
    bool DrainAll() {
        while (FPool) {
            if (!Drain([&] { FPool->CheckIncomingMessages(); }) || !FPool) continue;
            if (Drain([&] { FPool->CheckIncomingResults(); })) break;
        }
        return FPool != nullptr;
    }

    // Quiet points.

    void QuietByStop() {
        Stop();
        if (DrainAll()) Check(false);
    }

    void QuietByFinish() {
        const bool Running = FPool->Active();
        const bool WillReport = Running ? FRunReportsProgress[Ledger.Run] : FReportProgress && FThreads > 0;
        std::uint64_t Low = 0;
        std::uint64_t High = 0;
        Unanswered(Ledger.Snapshot(), Low, High);
        // Without markers, or with items answered without one still counted,
        // WorkLeft() does not reach zero; with no workers nothing runs.
        if (!WillReport || High != 0) {
            QuietByStop();
            return;
        }
        if (!Running) Start();
        {
            const TOpenGate Gate(*this);
            bool Finished = false;
            // Called again after a continuation's exception, which leaves it.
            while (!Drain([&] { Finished = FPool->WaitUntilFinished(WaitLimit); }) && FPool) {
            }
            if (!FPool) return;  // a continuation destroyed it
            if (!Finished)
                Fail("WaitUntilFinished did not finish within the limit (WorkLeft() %ld)",
                     static_cast<long>(FPool->WorkLeft()));
            // A message queued just before the last report may be left.
            while (!Drain([&] { FPool->CheckIncomingMessages(); }) && FPool) {
            }
            if (!FPool) return;
        }
        Check(true);
    }

    // Items and tasks that workers took under ReportProgress off: no marker
    // answers them, and they stay counted until a Clear takes them over. A
    // Clear made after their run ended certainly did; one made while they
    // ran may have. A task of a cancelled group that settled unrun may have
    // been taken and left unrun in any run: it counts in High only, if some
    // run went without markers.
    void Unanswered(const std::vector<TRecord>& Records, std::uint64_t& Low, std::uint64_t& High) const {
        const bool AnyRunWithoutMarkers =
            std::find(FRunReportsProgress.begin() + 1, FRunReportsProgress.end(), false) !=
            FRunReportsProgress.end();
        for (const TRecord& Record : Records) {
            if ((Record.Kind != TKind::Work && Record.Kind != TKind::Task) || !Record.Added) continue;
            if (Record.Kind == TKind::Task && !Record.Ran) {
                if (Record.Frees == 1 && GroupGone(Record.Group) && AnyRunWithoutMarkers) High += 1;
                continue;
            }
            const bool Skipped = !Record.Ran && Record.Frees == 1 && !Record.FreedOnOwner;
            if (!Record.Ran && !Skipped) continue;
            const std::uint32_t Run = Record.Ran ? Record.TakenInRun : Record.FreedInRun;
            std::uint32_t Since = Record.Ran ? Record.ClearsBefore : Record.ClearsBeforeFree;
            // Clears made while it was held found it running.
            const std::size_t Id = &Record - Records.data();
            if (Id < FNotes.size()) Since = std::max(Since, FNotes[Id].ClearsWhileHeld);
            if (FRunReportsProgress[Run]) continue;
            bool Certain = false;
            bool Maybe = false;
            for (std::size_t K = Since; K < FClearRuns.size(); ++K) {
                if (FClearRuns[K] == Run)
                    Maybe = true;
                else
                    Certain = true;
            }
            if (Certain) continue;
            High += 1;
            if (!Maybe) Low += 1;
        }
    }

    struct TExpected {
        std::uint64_t Added = 0;
        std::uint64_t Out = 0;
        std::uint64_t DoneLow = 0, DoneHigh = 0;
        std::uint64_t FailedLow = 0, FailedHigh = 0;
    };

    // The pool is quiet: Running, idle workers with everything answered and
    // drained; otherwise stopped and drained.
    void Check(bool Running) {
        std::vector<std::uint32_t> Queued;
        std::size_t QueuedTasks = 0;  // the work queue shows a task, not what it holds
        {
            const TCallScope Scope(TOwnerCall::Withdraw);
            const std::int32_t Picked = FPool->Withdraw([&](const TObject& Data) {
                if (dynamic_cast<const TTaskItem*>(&Data) != nullptr) {
                    ++QueuedTasks;
                    return false;
                }
                const auto* Item = dynamic_cast<const TWork*>(&Data);
                if (Item == nullptr)
                    Fail("the work queue holds something that is neither a work item nor a task");
                Queued.push_back(Item->Id);
                return false;
            });
            if (Picked != 0) Fail("a Withdraw that picks nothing removed %d", Picked);
        }
        if (Running && (!Queued.empty() || QueuedTasks != 0))
            Fail("items still queued after WaitUntilFinished");
        const TVelmoraStatistics Statistics = FPool->Statistics();
        const std::vector<TRecord> Records = Ledger.Snapshot();
        GrowNotes(Records.size());
        std::vector<bool> InQueue(Records.size(), false);
        for (const std::uint32_t Id : Queued) {
            const TRecord& R = Records[Id];
            if (InQueue[Id]) Fail("item %u queued twice", Id);
            if (!R.Added || R.Ran || R.Frees != 0)
                Fail("item %u is queued, yet was never added, ran or was freed", Id);
            InQueue[Id] = true;
        }

        // Items whose result their worker dropped (made while stopping, or
        // cancelled): they handed nothing out, and settle as cancelled. At a
        // quiet point while running, a dropped result may not be freed yet.
        std::vector<bool> ResultDropped(Records.size(), false);
        for (const TRecord& R : Records)
            if (R.Kind == TKind::Result && !R.Handed && (R.Frees == 0 || !R.FreedOnOwner))
                ResultDropped[R.Item] = true;

        std::vector<TExpected> Groups(FGroups.size());
        TTaskTally Tasks;
        std::uint64_t Taken = 0;
        std::uint64_t Errors = 0;
        for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
            const TRecord& R = Records[Id];
            const TNote& Note = FNotes[Id];
            if (IsTaskPart(R.Kind)) continue;  // checked with their task, and at the end
            if (R.Kind == TKind::Task) {
                CheckTask(R, Id, Groups, Tasks, InQueue);
                continue;
            }
            if (R.Kind != TKind::Work) {
                CheckReport(R, Records[R.Item], FNotes[R.Item], Running, Id);
                continue;
            }
            if (!R.Added) {
                if (R.Frees != 1) Fail("item %u, never queued, is not freed", Id);
                continue;
            }
            TExpected* Group = R.Group >= 0 && FGroups[static_cast<std::size_t>(R.Group)]->Handle
                                   ? &Groups[static_cast<std::size_t>(R.Group)]
                                   : nullptr;
            const bool GroupCancelled =
                R.Group >= 0 && (!FGroups[static_cast<std::size_t>(R.Group)]->Handle ||
                                 FGroups[static_cast<std::size_t>(R.Group)]->Cancelled);
            if (Group != nullptr) ++Group->Added;
            if (InQueue[Id]) {
                if (Group != nullptr) ++Group->Out;
                continue;
            }
            if (R.Frees != 1) Fail("item %u was neither queued, nor freed", Id);
            // What the item may have settled as in its group.
            bool MayBeDone = false;
            bool MustBeDone = false;
            bool MayFail = false;
            bool MustFail = false;
            if (R.Ran) {
                ++Taken;
                // Only a CancelAll made while it may have run, or its group's
                // cancel, cancels an item.
                if (Note.MustBeTerminated && !R.TerminatedAtEnd)
                    Fail("item %u, running when Stop came, did not see Terminated()", Id);
                if (Note.MustBeCancelled && !R.CancelledAtEnd)
                    Fail(
                        "item %u, running when a CancelAll or its group's cancel came, did not see "
                        "Cancelled()",
                        Id);
                if (R.CancelledAtEnd && !Note.MaybeCancelledByAll && !GroupCancelled)
                    Fail("item %u saw Cancelled(), with no CancelAll or group cancel that could reach it",
                         Id);
                const bool Widened = Note.MaybeCleared || GroupCancelled;
                if (R.Threw) {
                    ++Errors;
                    MayFail = true;
                    MustFail = !Widened;
                    if (FErrorHandler && R.ErrorEpochAtRun == Ledger.ErrorEpoch && !Widened && !R.Handed)
                        Fail("the error of item %u, thrown with a handler set throughout, was not handed out",
                             Id);
                } else if (!R.CancelledAtEnd && !ResultDropped[Id]) {
                    MayBeDone = true;
                    MustBeDone = !Widened && !Note.MaybeCancelledByAll;
                }
            } else if (!R.FreedOnOwner) {
                ++Taken;  // taken and left unrun: its group was cancelled
                if (!GroupCancelled) Fail("item %u was taken and freed unrun, its group not cancelled", Id);
            } else if (R.FreedDuring == TOwnerCall::Other || R.FreedDuring == TOwnerCall::Drain) {
                Fail("item %u was freed unrun on the owner's thread outside a removal", Id);
            }
            if (Group != nullptr) {
                Group->DoneHigh += MayBeDone ? 1 : 0;
                Group->DoneLow += MustBeDone ? 1 : 0;
                Group->FailedHigh += MayFail ? 1 : 0;
                Group->FailedLow += MustFail ? 1 : 0;
            }
        }

        if (QueuedTasks != Tasks.Queued)
            Fail("%zu tasks are queued; %lu are neither settled nor destroyed", QueuedTasks, Tasks.Queued);
        const std::size_t AllQueued = Queued.size() + QueuedTasks;
        std::uint64_t Low = 0;
        std::uint64_t High = 0;
        Unanswered(Records, Low, High);
        const auto Left = static_cast<std::uint64_t>(FPool->WorkLeft());
        if (Left < AllQueued + Low || Left > AllQueued + High)
            Fail("WorkLeft() is %lu; %zu queued and %lu..%lu answered without a marker", Left, AllQueued, Low,
                 High);
        if (static_cast<std::size_t>(Statistics.Queued) != AllQueued)
            Fail("Statistics().Queued is %d, %zu queued", Statistics.Queued, AllQueued);
        Taken += Tasks.Ran;
        Errors += Tasks.Threw;
        if (Statistics.Done < Taken || Statistics.Done > Taken + Tasks.MaybeSkipped)
            Fail("Statistics().Done is %lu, workers took %lu (and maybe %lu tasks left unrun)",
                 Statistics.Done, Taken, Tasks.MaybeSkipped);
        if (Statistics.Errors != Errors)
            Fail("Statistics().Errors is %lu, %lu threw", Statistics.Errors, Errors);
        if (Statistics.Cancelled != FRemovedByCancels)
            Fail("Statistics().Cancelled is %lu, %lu removed", Statistics.Cancelled, FRemovedByCancels);
        if (!Running && (Statistics.Workers != 0 || Statistics.Running != 0)) Fail("workers left after Stop");

        for (std::size_t Number = 0; Number < FGroups.size(); ++Number) {
            TGroup& G = *FGroups[Number];
            if (!G.Handle) continue;
            const auto N = static_cast<std::int32_t>(Number);
            const TExpected& E = Groups[Number];
            const TGroupCounts C = ReadCounts(N);
            const bool Finished = ReadFinished(N);
            if (C.Added != E.Added) Fail("group %d: Added is %lu, %lu were queued", N, C.Added, E.Added);
            if (C.Out() != E.Out) Fail("group %d: Out() is %lu, %lu are queued", N, C.Out(), E.Out);
            // Once cancelled, exact: every continuation running then has
            // returned.
            if (G.Cancelled && (C.Done != G.AtCancel.Done + G.SettlingAtCancel.Done ||
                                C.Failed != G.AtCancel.Failed + G.SettlingAtCancel.Failed))
                Fail(
                    "group %d: %lu done and %lu failed, since its cancel moved by more than the tasks then "
                    "settling",
                    N, C.Done, C.Failed);
            if (C.Done > E.DoneHigh || C.Failed > E.FailedHigh ||
                (!G.Cancelled && (C.Done < E.DoneLow || C.Failed < E.FailedLow)))
                Fail("group %d: %lu done and %lu failed; the items allow %lu..%lu done, %lu..%lu failed", N,
                     C.Done, C.Failed, E.DoneLow, E.DoneHigh, E.FailedLow, E.FailedHigh);
            if (Finished != (C.Out() == 0 && (C.Added > 0 || G.Cancelled)))
                Fail("group %d: Finished() is %d with counts %lu added, %lu out", N, Finished, C.Added,
                     C.Out());
            if (G.FinishedCalls != (Finished ? 1 : 0))
                Fail("group %d: OnFinished called %d times, finished %d", N, G.FinishedCalls, Finished);
        }

        for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
            TNote& Note = FNotes[Id];
            if (!InQueue[Id]) {
                Note.Final = true;
                continue;
            }
            if (Records[Id].Kind != TKind::Task) continue;
            // Still queued: nothing so far reached it, and it is certainly
            // there until a worker runs.
            Note = TNote{.Spec = Note.Spec};
            Note.Queued = !Running;
        }
    }

    struct TTaskTally {
        std::uint64_t Queued = 0;        // neither settled nor destroyed: queued
        std::uint64_t Ran = 0;           // their work ran
        std::uint64_t Threw = 0;         // ... and threw
        std::uint64_t MaybeSkipped = 0;  // of a cancelled group, settled unrun: a worker may have taken them
    };

    // A task at a quiet point: settled (and destroyed), destroyed unsettled
    // with its group's handle gone, or queued, never run.
    void CheckTask(const TRecord& R, std::uint32_t Id, std::vector<TExpected>& Groups, TTaskTally& Tally,
                   std::vector<bool>& InQueue) {
        const TNote& N = FNotes[Id];
        if (!R.Added) {
            if (R.Frees != 1) Fail("task %u, never queued, is alive", Id);
            return;
        }
        const bool Live = R.Group >= 0 && FGroups[static_cast<std::size_t>(R.Group)]->Handle;
        TExpected* Group = Live ? &Groups[static_cast<std::size_t>(R.Group)] : nullptr;
        if (Group != nullptr) ++Group->Added;
        if (N.ThenCalls == 1) {
            if (R.Frees != 1) Fail("task %u settled, yet is alive at a quiet point", Id);
            if (Group != nullptr && N.End == TEnd::Value) ++Group->DoneLow, ++Group->DoneHigh;
            if (Group != nullptr && N.End == TEnd::Failed) ++Group->FailedLow, ++Group->FailedHigh;
        } else if (R.Frees == 1) {
            if (R.Group < 0 || Live)
                Fail("task %u was destroyed unsettled, its pool and group's handle alive", Id);
        } else {
            if (R.Ran) Fail("task %u ran, yet is neither settled nor destroyed at a quiet point", Id);
            ++Tally.Queued;
            InQueue[Id] = true;
            if (Group != nullptr) ++Group->Out;
        }
        if (R.Ran) {
            ++Tally.Ran;
            Tally.Threw += R.Threw ? 1 : 0;
        } else if (!InQueue[Id] && GroupGone(R.Group)) {
            ++Tally.MaybeSkipped;
        }
        // As a work item's.
        if (N.MustBeTerminated && !R.TerminatedAtEnd)
            Fail("task %u, running when Stop came, did not see Terminated()", Id);
        if (N.MustBeCancelled && !R.CancelledAtEnd)
            Fail("task %u, running when a CancelAll or its group's cancel came, did not see Cancelled()", Id);
        if (R.CancelledAtEnd && !N.MaybeCancelledByAll && !GroupGone(R.Group))
            Fail("task %u saw Cancelled(), with no CancelAll or group cancel that could reach it", Id);
    }

    // A result or message at a quiet point: freed, and handed out or
    // dropped for a cause the contract gives.
    void CheckReport(const TRecord& R, const TRecord& Item, const TNote& ItemNote, bool Running,
                     std::uint32_t Id) {
        const char* What = R.Kind == TKind::Result ? "result" : "message";
        if (R.Frees == 0) {
            // A result the worker drops is freed after the report is queued.
            if (Running && R.Kind == TKind::Result && !R.Handed) return;
            Fail("%s %u of item %u is alive at a quiet point", What, Id, R.Item);
        }
        if (R.Handed) return;
        const bool GroupGone = Item.Group >= 0 && (!FGroups[static_cast<std::size_t>(Item.Group)]->Handle ||
                                                   FGroups[static_cast<std::size_t>(Item.Group)]->Cancelled);
        if (GroupGone) return;                                             // dropped by a drain
        if (R.FreedOnOwner && R.FreedDuring == TOwnerCall::Clear) return;  // cleared
        if (R.Kind == TKind::Result && !R.FreedOnOwner) {
            // Dropped by its worker: its item was cancelled, or the pool was
            // stopping.
            const bool Stopped = Item.TakenInRun != Ledger.Run;
            if (Item.CancelledAtEnd || ItemNote.MaybeCancelledByAll || Stopped) return;
        }
        Fail("%s %u of item %u was freed without being handed out, and without a cause", What, Id, R.Item);
    }

    // The end: the pool and the groups go, in the order the input picked
    // (unless a continuation destroyed the pool already).
    void TearDown(bool PoolFirst) {
        if (FPool && !PoolFirst) {
            for (std::uint8_t Slot = 0; Slot < GroupSlots; ++Slot) DestroyGroup(Slot);
            DestroyPool();
            return;
        }
        if (FPool) DestroyPool();
        for (const std::int32_t Number : FSlots) {
            if (Number < 0) continue;
            TWorkGroup& G = *FGroups[static_cast<std::size_t>(Number)]->Handle;
            if (G.Pool() != nullptr || !G.Finished() || !G.Cancelled() || G.Counts().Out() != 0)
                Fail("group %d, outliving its pool, is not finished and cancelled with nothing out", Number);
            auto Item = std::make_unique<TWork>(0, 0, Number);
            const std::uint32_t Id = Item->Id;
            try {
                G.AddWork(std::move(Item));
                Fail("group %d took work after its pool was gone", Number);
            } catch (const std::logic_error&) {
            }
            Ledger.With(Id, [&](TRecord& R) {
                if (R.Frees != 1) Fail("an item a group refused was not freed by its unique_ptr");
            });
            TTaskSpec Task;
            Task.Group = Number;
            Task.Depth = 1;    // not one of the input's
            SubmitTask(Task);  // refused, and destroyed right there
            if (G.Cancel() != 0) Fail("Cancel of a group without its pool removed something");
        }
        for (auto& G : FGroups) G->Handle.reset();
    }

    // The model's notes and records.

    TNote& Note(std::uint32_t Id) {
        GrowNotes(Id + 1);
        return FNotes[Id];
    }
    // Never shrinks: a note may be made for an object the last snapshot did
    // not have yet.
    void GrowNotes(std::size_t Size) {
        if (FNotes.size() < Size) FNotes.resize(Size);
    }
    static TRecord Record(std::uint32_t Id) {
        TRecord Copy;
        Ledger.With(Id, [&](const TRecord& R) { Copy = R; });
        return Copy;
    }
    TGroup& Group(std::int32_t Number) { return *FGroups[static_cast<std::size_t>(Number)]; }

    const std::uint8_t* const FData;
    const std::size_t FSize;
    std::size_t FPos = 0;

    std::unique_ptr<TVelmora2> FPool;
    // Settings for the next Start, and the error handler, which counts at once.
    std::int32_t FThreads = 1;
    bool FReportProgress = true;
    bool FErrorHandler = false;

    std::uint32_t FOwnerItems = 0;
    // Groups by the number they were made with; the slots the input names
    // them by (-1: empty).
    std::vector<std::unique_ptr<TGroup>> FGroups;
    std::int32_t FSlots[GroupSlots] = {-1, -1, -1};
    // ReportProgress of each run (index 0: stopped); the run of each Clear,
    // 0 when made while stopped.
    std::vector<bool> FRunReportsProgress;
    std::vector<std::uint32_t> FClearRuns;
    // Items and tasks removed by CancelAll, Withdraw and the groups' cancels.
    std::uint64_t FRemovedByCancels = 0;
    // By the ledger's id. A deque: a reference to a note stays valid while
    // notes are added (a continuation may submit a task while its own note
    // is in hand).
    std::deque<TNote> FNotes;
    // The owner's drains in progress (Drain).
    std::int32_t FDrains = 0;
    // The continuations and coroutine steps running, innermost last: their
    // tasks' groups, and how they settled.
    std::vector<std::pair<std::int32_t, TEnd>> FSettling;
    // What drains nested in the outermost one handed out (Drain).
    std::uint64_t FHandedOutNested = 0;
};

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    using namespace velmora::fuzz;
    Ledger.Reset();
    Holds.Reset();
    {
        TFuzzRun Run(Data, Size);
        Run.Execute();
    }
    const std::vector<TRecord> Records = Ledger.Snapshot();
    for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
        const TRecord& R = Records[Id];
        if (R.Frees != 1) Fail("object %u (kind %d) was never freed", Id, static_cast<int>(R.Kind));
        // What the pool took of a task, it destroys on the owner's thread;
        // a coroutine's frame lives there too.
        const bool Queued = (R.Kind == TKind::Task || IsTaskPart(R.Kind)) && Records[R.Item].Added;
        if ((Queued || R.Kind == TKind::Frame) && !R.FreedOnOwner)
            Fail("task %u: its part %u (kind %d) was destroyed on a worker", R.Item, Id,
                 static_cast<int>(R.Kind));
    }
    return 0;
}
