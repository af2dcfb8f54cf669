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
// ReportProgress) and the error handler set or unset at once. Work items run
// a small callback told by their behaviour byte: it may set a result, send a
// message, queue up to two follow-up items (two levels deep), and throw.
// Nothing sleeps; but one item in eight holds its worker until the owner lets
// it go (Holds.h), so that a call made meanwhile (CancelAll, a group's
// cancel, Clear, Withdraw, the drains, Stop) certainly finds it running.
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
//   - at the end: every object ever made was freed exactly once, and a group
//     that outlives its pool is finished, cancelled, with nothing out, and
//     refuses work.
// Timing-dependent outcomes (a CancelAll or Clear that races running items,
// a Stop that drops a result) are accepted where the contract allows either;
// with the pool stopped the model is exact.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>

#include "Holds.h"
#include "Tracked.h"

namespace velmora::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxCalls = 128;
constexpr std::uint32_t MaxOwnerItems = 64;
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

THolds Holds;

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
    explicit TCallScope(TOwnerCall Call) : Serial(Ledger.BeginCall(Call)) {}
    ~TCallScope() { Ledger.EndCall(); }
    TCallScope(const TCallScope&) = delete;
    TCallScope& operator=(const TCallScope&) = delete;

    const std::uint64_t Serial;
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
                                            "StopWhileHeld"};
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
    TGroupCounts AtCancel;  // Done and Failed stay as they were then
    TGroupCounts Last;      // counts never fall
    bool SeenFinished = false;
    int FinishedCalls = 0;
};

// The owner's notes on one object, kept by the model (the owner's thread only).
struct TNote {
    bool Final = false;                 // settled at a quiet point: later races cannot touch it
    bool MaybeCancelledByAll = false;   // a CancelAll came while it may have been running
    bool MaybeCleared = false;          // a Clear came while its report may have been queued
    bool MustBeCancelled = false;       // a CancelAll or its group's cancel came while it was held
    bool MustBeTerminated = false;      // a Stop came while it was held
    std::uint32_t ClearsWhileHeld = 0;  // the Clear calls before this many came while it was held
};

class TFuzzRun {
public:
    TFuzzRun(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {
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

    void Execute() {
        for (std::size_t Calls = 0; Calls < MaxCalls && FPos < FSize; ++Calls) {
            const auto Call = static_cast<TCall>(Next() % Codes);
            // To read a failing input: VELMORA_FUZZ_TRACE=1 lists its calls.
            if (Trace) std::fprintf(stderr, "call %zu: %s\n", Calls, CallName(Call));
            Do(Call);
        }
        QuietByStop();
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
            case TCall::DrainMessages: {
                const TCallScope Scope(TOwnerCall::Drain);
                FPool->CheckIncomingMessages();
                break;
            }
            case TCall::DrainResults: {
                const TCallScope Scope(TOwnerCall::Drain);
                FPool->CheckIncomingResults();
                break;
            }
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
    }

    void Stop() {
        // Held items are let go by the stop itself; they were held through
        // every Clear so far.
        for (const std::uint32_t Id : Holds.Held()) {
            NoteHeldUntilNow(Id);
            FNotes[Id].MustBeTerminated = true;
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
        const std::size_t Size = Ledger.Size();
        FNotes.resize(Size);
        for (TNote& Note : FNotes)
            if (!Note.Final) Note.MaybeCleared = true;
        if (Running) return;
        // Stopped, nothing moves: the queues are empty, every item answered,
        // every object freed.
        if (FPool->WorkLeft() != 0)
            Fail("WorkLeft() is %ld after a Clear while stopped", static_cast<long>(FPool->WorkLeft()));
        for (const TRecord& Record : Ledger.Snapshot())
            if (Record.Frees != 1)
                Fail("an object (kind %d) is alive after a Clear while stopped",
                     static_cast<int>(Record.Kind));
    }

    // The items the call with Serial freed on the owner's thread: removed
    // from the work queue, never run.
    static std::int32_t RemovedIn(std::uint64_t Serial) {
        std::int32_t Removed = 0;
        for (const TRecord& Record : Ledger.Snapshot()) {
            if (!Record.FreedOnOwner || Record.FreedInCall != Serial) continue;
            if (Record.Kind != TKind::Work) Fail("a removal call freed a result or message");
            if (Record.Ran) Fail("a removal call freed an item that had run");
            ++Removed;
        }
        return Removed;
    }

    void Removed(std::uint64_t Serial, std::int32_t Said, std::intptr_t LeftBefore, bool Running,
                 const char* Call) {
        const std::int32_t Freed = RemovedIn(Serial);
        if (Freed != Said) Fail("%s said it removed %d items and freed %d", Call, Said, Freed);
        FRemovedByCancels += static_cast<std::uint64_t>(Freed);
        if (!Running && FPool->WorkLeft() != LeftBefore - Freed)
            Fail("%s while stopped: WorkLeft() went from %ld to %ld, removing %d", Call,
                 static_cast<long>(LeftBefore), static_cast<long>(FPool->WorkLeft()), Freed);
    }

    void CancelAll() {
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const TCallScope Scope(TOwnerCall::CancelAll);
        const std::int32_t Said = FPool->CancelAll();
        Removed(Scope.Serial, Said, LeftBefore, Running, "CancelAll");
        if (!Running && FPool->Statistics().Queued != 0) Fail("CancelAll while stopped left items queued");
        if (!Running) return;
        FNotes.resize(Ledger.Size());
        for (TNote& Note : FNotes)
            if (!Note.Final) Note.MaybeCancelledByAll = true;
    }

    void Withdraw() {
        const std::uint8_t Modulus = 2 + Next() % 4;
        Withdraw(Modulus, Next() % Modulus);
    }

    void Withdraw(std::uint8_t Modulus, std::uint8_t Rest) {
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        std::vector<std::uint32_t> Picked;
        const TCallScope Scope(TOwnerCall::Withdraw);
        const std::int32_t Said = FPool->Withdraw([&](const TObject& Data) {
            const auto* Item = dynamic_cast<const TWork*>(&Data);
            if (Item == nullptr) Fail("Withdraw's Pick was shown something that is not a work item");
            const bool Pick = Item->Id % Modulus == Rest;
            if (Pick) Picked.push_back(Item->Id);
            return Pick;
        });
        if (static_cast<std::size_t>(Said) != Picked.size())
            Fail("Withdraw said %d, Pick took %zu", Said, Picked.size());
        for (const std::uint32_t Id : Picked)
            Ledger.With(Id, [&](TRecord& R) {
                if (R.Frees != 1 || R.FreedInCall != Scope.Serial)
                    Fail("item %u picked by Withdraw was not freed by it", Id);
            });
        Removed(Scope.Serial, Said, LeftBefore, Running, "Withdraw");
    }

    // Groups.

    bool ReadFinished(std::int32_t Number) {
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Finished = G.Handle->Finished();
        if (G.SeenFinished && !Finished) Fail("group %d: Finished() unlatched", Number);
        if (Finished && !G.SeenFinished) {
            G.SeenFinished = true;
            RequireItemsFreed(Number);
        }
        return Finished;
    }

    // A finished group has settled every item, and an item settles only after
    // it was freed (AutoFreeData), or, when it failed, once its error was
    // handed out with it.
    static void RequireItemsFreed(std::int32_t Number) {
        for (const TRecord& Record : Ledger.Snapshot())
            if (Record.Kind == TKind::Work && Record.Group == Number && Record.Added && Record.Frees == 0)
                Fail("group %d finished while its item %u is alive", Number, Record.Item);
    }

    TGroupCounts ReadCounts(std::int32_t Number) {
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const TGroupCounts Counts = G.Handle->Counts();
        const TGroupCounts& Last = G.Last;
        if (Counts.Added < Last.Added || Counts.Done < Last.Done || Counts.Failed < Last.Failed ||
            Counts.Cancelled < Last.Cancelled)
            Fail("group %d: a count fell", Number);
        if (Counts.Out() > Counts.Added) Fail("group %d settled more items than were added", Number);
        if (G.Cancelled && (Counts.Done != G.AtCancel.Done || Counts.Failed != G.AtCancel.Failed))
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
            TGroup& Model = *FGroups[static_cast<std::size_t>(Number)];
            if (&Group != Model.Handle.get()) Fail("OnFinished of group %d got another group", Number);
            if (!ReadFinished(Number)) Fail("OnFinished of group %d before it finished", Number);
            if (++Model.FinishedCalls != 1) Fail("OnFinished of group %d called twice", Number);
        });
        G.Handle->SetOnProgress([this, Number](TWorkGroup&, const TGroupCounts& Counts) {
            if (!(ReadCounts(Number) == Counts))
                Fail("OnProgress of group %d: counts differ from Counts()", Number);
        });
        FSlots[Slot] = Number;
    }

    void CancelGroup(std::int32_t Number) {
        if (Number < 0) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        const TGroupCounts Before = ReadCounts(Number);
        const bool WasFinished = ReadFinished(Number);
        std::int32_t Said = 0;
        {
            const TCallScope Scope(TOwnerCall::GroupCancel);
            Said = G.Handle->Cancel();
            Removed(Scope.Serial, Said, LeftBefore, Running, "a group's Cancel");
        }
        if ((G.Cancelled || WasFinished) && Said != 0)
            Fail("Cancel of a group cancelled or finished removed %d", Said);
        if (!G.Handle->Cancelled()) Fail("group %d: Cancelled() false after Cancel", Number);
        const TGroupCounts After = G.Handle->Counts();
        if (After.Done != Before.Done || After.Failed != Before.Failed ||
            After.Cancelled != Before.Cancelled + static_cast<std::uint64_t>(Said))
            Fail("group %d: Cancel removed %d but the counts moved otherwise", Number, Said);
        if (!G.Cancelled) G.AtCancel = After;
        G.Cancelled = true;
        ReadCounts(Number);
    }

    void DestroyGroup(std::uint8_t Slot) {
        const std::int32_t Number = FSlots[Slot];
        if (Number < 0) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        const bool Running = FPool->Active();
        const std::intptr_t LeftBefore = FPool->WorkLeft();
        {
            // Removes (and frees) its queued items, like a cancel.
            const TCallScope Scope(TOwnerCall::GroupDestroy);
            G.Handle.reset();
            Removed(Scope.Serial, RemovedIn(Scope.Serial), LeftBefore, Running, "destroying a group");
        }
        FSlots[Slot] = -1;
    }

    void WaitForGroup(std::int32_t Number) {
        if (Number < 0 || !FPool->Active()) return;
        TGroup& G = *FGroups[static_cast<std::size_t>(Number)];
        if (ReadCounts(Number).Added == 0 && !G.Cancelled) return;  // would never finish
        {
            const TOpenGate Gate(*this);
            const TCallScope Scope(TOwnerCall::Drain);
            if (!G.Handle->WaitUntilFinished(WaitLimit))
                Fail("group %d did not finish within the limit on a running pool", Number);
        }
        if (!ReadFinished(Number) || ReadCounts(Number).Out() != 0)
            Fail("group %d waited for, not finished", Number);
    }

    // Draining.

    void DrainBounded(bool Results) {
        const std::int32_t MaxItems = Next() % 4;
        const std::chrono::nanoseconds Budget = (Next() & 1) != 0 ? 0s : 1s;
        const std::uint64_t Before = FPool->HandedOutSoFar();
        {
            const TCallScope Scope(TOwnerCall::Drain);
            if (Results)
                FPool->CheckIncomingResults(MaxItems, Budget);
            else
                FPool->CheckIncomingMessages(MaxItems, Budget);
        }
        // An error's result is owed with it even past the limit.
        const std::uint64_t Limit = Results && MaxItems > 0 ? MaxItems + 1 : MaxItems;
        const std::uint64_t HandedOut = FPool->HandedOutSoFar() - Before;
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

    void NoteHeldUntilNow(std::uint32_t Id) {
        if (FNotes.size() <= Id) FNotes.resize(Id + 1);
        FNotes[Id].ClearsWhileHeld = Ledger.ClearsDone;
    }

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
        FNotes.resize(Ledger.Size());
        switch (Action) {
            case 0:
                CancelAll();
                FNotes[Id].MustBeCancelled = true;
                break;
            case 1:
                // An item alone, or of a group cancelled already: a CancelAll.
                if (Group < 0 || GroupGone(Group))
                    CancelAll();
                else
                    CancelGroup(Group);
                FNotes[Id].MustBeCancelled = true;
                break;
            case 2: Withdraw(1, 0); break;
            case 3: Clear(); break;
            default: {
                const TCallScope Scope(TOwnerCall::Drain);
                FPool->CheckIncomingMessages();
                FPool->CheckIncomingResults();
                break;
            }
        }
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
        // left unrun then).
        bool Coming = false;
        for (const TRecord& R : Ledger.Snapshot())
            Coming = Coming || (R.Holds && R.Added && !R.Ran && R.Frees == 0 && !GroupGone(R.Group));
        if (!Coming) return std::nullopt;
        Held = Holds.WaitForHeld(WaitLimit);
        if (!Held) Fail("no item held within the limit, with one queued on a running pool");
        return Held;
    }

    bool GroupGone(std::int32_t Number) const {
        return Number >= 0 && (!FGroups[static_cast<std::size_t>(Number)]->Handle ||
                               FGroups[static_cast<std::size_t>(Number)]->Cancelled);
    }

    // Quiet points.

    void QuietByStop() {
        Stop();
        const TCallScope Scope(TOwnerCall::Drain);
        FPool->CheckIncomingMessages();
        FPool->CheckIncomingResults();
        Check(false);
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
            const TCallScope Scope(TOwnerCall::Drain);
            if (!FPool->WaitUntilFinished(WaitLimit))
                Fail("WaitUntilFinished did not finish within the limit (WorkLeft() %ld)",
                     static_cast<long>(FPool->WorkLeft()));
            // A message queued just before the last report may be left.
            FPool->CheckIncomingMessages();
        }
        Check(true);
    }

    // Items that workers took under ReportProgress off: no marker answers
    // them, and they stay counted until a Clear takes them over. A Clear
    // made after their run ended certainly did; one made while they ran
    // may have.
    void Unanswered(const std::vector<TRecord>& Records, std::uint64_t& Low, std::uint64_t& High) const {
        for (const TRecord& Record : Records) {
            if (Record.Kind != TKind::Work || !Record.Added) continue;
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
        {
            const TCallScope Scope(TOwnerCall::Withdraw);
            const std::int32_t Picked = FPool->Withdraw([&](const TObject& Data) {
                const auto* Item = dynamic_cast<const TWork*>(&Data);
                if (Item == nullptr) Fail("the work queue holds something that is not a work item");
                Queued.push_back(Item->Id);
                return false;
            });
            if (Picked != 0) Fail("a Withdraw that picks nothing removed %d", Picked);
        }
        if (Running && !Queued.empty()) Fail("items still queued after WaitUntilFinished");
        const TVelmoraStatistics Statistics = FPool->Statistics();
        const std::vector<TRecord> Records = Ledger.Snapshot();
        FNotes.resize(Records.size());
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
        std::uint64_t Taken = 0;
        std::uint64_t Errors = 0;
        for (std::uint32_t Id = 0; Id < Records.size(); ++Id) {
            const TRecord& R = Records[Id];
            const TNote& Note = FNotes[Id];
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

        std::uint64_t Low = 0;
        std::uint64_t High = 0;
        Unanswered(Records, Low, High);
        const auto Left = static_cast<std::uint64_t>(FPool->WorkLeft());
        if (Left < Queued.size() + Low || Left > Queued.size() + High)
            Fail("WorkLeft() is %lu; %zu queued and %lu..%lu answered without a marker", Left, Queued.size(),
                 Low, High);
        if (static_cast<std::size_t>(Statistics.Queued) != Queued.size())
            Fail("Statistics().Queued is %d, %zu queued", Statistics.Queued, Queued.size());
        if (Statistics.Done != Taken)
            Fail("Statistics().Done is %lu, workers took %lu", Statistics.Done, Taken);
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

        for (std::uint32_t Id = 0; Id < Records.size(); ++Id)
            if (!InQueue[Id]) FNotes[Id].Final = true;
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

    // The end: the pool and the groups go, in the order the input picked.
    void TearDown(bool PoolFirst) {
        if (!PoolFirst) {
            for (std::uint8_t Slot = 0; Slot < GroupSlots; ++Slot) DestroyGroup(Slot);
            const TCallScope Scope(TOwnerCall::PoolDestroy);
            FPool.reset();
            return;
        }
        {
            const TCallScope Scope(TOwnerCall::PoolDestroy);
            FPool.reset();
        }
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
            if (G.Cancel() != 0) Fail("Cancel of a group without its pool removed something");
        }
        for (auto& G : FGroups) G->Handle.reset();
    }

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
    // Items removed by CancelAll, Withdraw and the groups' cancels.
    std::uint64_t FRemovedByCancels = 0;
    std::vector<TNote> FNotes;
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
    for (std::uint32_t Id = 0; Id < Records.size(); ++Id)
        if (Records[Id].Frees != 1)
            Fail("object %u (kind %d) was never freed", Id, static_cast<int>(Records[Id].Kind));
    return 0;
}
