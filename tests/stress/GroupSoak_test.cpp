// A randomized, seeded, time-bounded soak of work groups. Two workers run
// items of several groups at once, and ungrouped items beside them; each
// item, chosen by its ID, makes a result, throws (before or after it set
// one), sends a message, queues follow-up work that joins its group, or
// runs for a while watching Cancelled(). Between drains (full and bounded)
// the owner adds work, cancels a group, destroys a group while its items
// are out, cancels everything, withdraws items a random predicate picks,
// clears the queues, opens more groups, and stops and starts the pool with
// other settings (ReportProgress, the AutoFree flags, a dropped handler or
// none).
//
// Every item has a record, indexed by its ID, and every group one too, so
// that the test can prove:
//
// - in the handlers: nothing of a group is handed out (result, error or
//   message) once its Cancel has returned or its handle was destroyed, and
//   no result or error once its finished callback came; CurrentGroup()
//   names the item's own group, or null for an ungrouped item; the dropped
//   handler is given only objects of cancelled groups; no object is handed
//   out twice;
// - in the group callbacks: progress at most once per drain, never after
//   the finished callback, with counts that only grow; the finished
//   callback once, with every item settled;
// - whenever the pool is quiet (stopped, both queues drained): WorkLeft()
//   is what is queued (after ReportProgress was off, at least that, and a
//   Clear brings it to zero), and each live group's Out() is exactly its
//   items still queued;
// - at the end: each item was handed to a worker at most once, and freed
//   once (by the pool, or by the test where the AutoFreeData flag left it
//   to the application); each result and message freed once; each live
//   group's counts add up (Done + Failed + Cancelled == Added, Added the
//   items queued through it, follow-up work included), its finished
//   callback came exactly once and its counts never moved afterwards; a
//   group never cancelled counts one failure per error handed out, and at
//   least one done item per result handed out; a cancelled group settled
//   nothing as done or failed after its Cancel returned; an item of no
//   cancelled group either ran or was removed by the owner, and its error
//   and result were handed out, unless a Clear removed them or its worker
//   dropped the result (cancelled by CancelAll, or stopping); and once the
//   pool is destroyed with groups still open, they settle with no callback.
//
// VELMORA_SOAK_SECONDS (default 2) and VELMORA_SOAK_SEED (fixed unless
// given, so every run makes the same choices) as SoakSettings.h says. A
// replay makes the same choices, but the threads interleave anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include "LeakCheck.h"
#include "SoakSettings.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t Ungrouped = -1;

// What became of one work item, its result and its message. Workers and the
// owner write at once, so every field is atomic; the owner reads a record
// whole only when the pool is quiet.
struct TItemRecord {
    std::atomic<std::int32_t> Group{Ungrouped};  // the test's index of its group
    std::atomic<std::int32_t> Depth{0};          // one more per generation of follow-up work
    // The owner's CancelAll calls (and those with AutoFreeData off) begun
    // before the item was queued: one begun later may have removed it or
    // cancelled it while it ran.
    std::atomic<std::int64_t> QueuedAfterCancelAlls{0};
    std::atomic<std::int64_t> QueuedAfterOffCancelAlls{0};
    std::atomic<std::int32_t> Withdrawn{0};  // a Withdraw predicate picked it
    // The item and its result, for the test to free what the AutoFree flags
    // left to the application with nobody to hand it to.
    std::atomic<TObject*> Item{nullptr};
    std::atomic<TObject*> ResultLeftToUs{nullptr};
    std::atomic<std::int32_t> Queued{0};   // accepted by AddWork
    std::atomic<std::int32_t> Refused{0};  // AddWork refused it (a cancelled parent, a finished group)
    std::atomic<std::int32_t> Handed{0};   // worker callbacks it was handed to
    std::atomic<std::int32_t> Exited{0};   // ... that have returned or thrown
    std::atomic<std::int32_t> Freed{0};
    std::atomic<std::int32_t> RemovedUnrun{
        0};  // freed by the owner's CancelAll, Withdraw or Clear, never run
    std::atomic<std::int32_t> ClearedWithError{0};  // freed by Clear with its error, unhandled
    std::atomic<std::int32_t> RanLeftToUs{0};       // ran on workers that do not free items
    std::atomic<std::int32_t> FreedByTest{0};       // the application's: freed by the test at the end
    std::atomic<std::int32_t> Thrown{0};
    std::atomic<std::int32_t> ErrorHanded{0};
    std::atomic<std::int32_t> ResultMade{0};
    std::atomic<std::int32_t> ResultHanded{0};
    std::atomic<std::int32_t> ResultFreed{0};
    std::atomic<std::int32_t> ResultDroppedByWorker{
        0};                                      // freed by a worker stopping, or cancelled by CancelAll
    std::atomic<std::int32_t> ResultCleared{0};  // freed by Clear, unhandled
    std::atomic<std::int32_t> MessageSent{0};
    std::atomic<std::int32_t> MessageHanded{0};
    std::atomic<std::int32_t> MessageFreed{0};
    std::atomic<std::int32_t> Dropped{0};        // its objects given to the dropped handler
    std::atomic<std::int32_t> ResultDropped{0};  // ... its result among them
};

// What became of one group. The owner's alone, except FollowUps, which the
// workers raise before they queue follow-up work of the group's items.
struct TGroupRecord {
    std::unique_ptr<TWorkGroup> Handle;  // null once destroyed (or never opened)
    bool Opened = false;
    bool Cancelled = false;  // its Cancel has returned
    bool Destroyed = false;  // its handle was destroyed
    std::uint64_t OwnerAdded = 0;
    std::atomic<std::int64_t> FollowUps{0};
    std::int32_t FinishedCalls = 0;
    std::int32_t ProgressCalls = 0;
    std::uint64_t LastProgressDrain = ~std::uint64_t{0};
    TGroupCounts LastProgress;
    TGroupCounts AtFinish;
    TGroupCounts AtCancel;
    // Results handed out of items that did not throw and that no CancelAll
    // may have reached (an item a CancelAll reached counts as cancelled,
    // whatever it reported).
    std::uint64_t ResultsHanded = 0;
    std::uint64_t ErrorsHanded = 0;
    // Its Cancel, its destruction or the pool's, with AutoFreeData off (or
    // the workers running with it off), may have left items of it to the
    // application, not freed: removed from the queue, or taken and left
    // unrun.
    bool ItemsLeftToUs = false;
};

struct TLedger {
    TLedger(std::size_t ItemCapacity, std::int32_t AGroupCapacity)
        : Capacity(ItemCapacity),
          Items(new TItemRecord[ItemCapacity]),
          GroupCapacity(AGroupCapacity),
          Groups(new TGroupRecord[static_cast<std::size_t>(AGroupCapacity)]) {}

    // A fresh item ID, or -1 once the records are used up (the run then winds down).
    std::int32_t NextID() {
        const std::int32_t ID = Issued.fetch_add(1);
        return static_cast<std::size_t>(ID) < Capacity ? ID : -1;
    }
    std::int32_t Used() const {
        return static_cast<std::int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(Issued.load()), Capacity));
    }
    bool NearlyFull() const {
        return static_cast<std::size_t>(Issued.load()) + 4096 >= Capacity ||
               OpenedGroups + 2 >= GroupCapacity;
    }
    TItemRecord& operator[](std::int32_t ID) { return Items[static_cast<std::size_t>(ID)]; }
    TGroupRecord& Group(std::int32_t Index) { return Groups[static_cast<std::size_t>(Index)]; }

    const std::size_t Capacity;
    std::unique_ptr<TItemRecord[]> Items;
    std::atomic<std::int32_t> Issued{0};
    const std::int32_t GroupCapacity;
    std::unique_ptr<TGroupRecord[]> Groups;
    std::int32_t OpenedGroups = 0;  // owner's thread only
    std::atomic<std::int32_t> InCallback{0};
    std::atomic<std::int64_t> FollowUps{0};
    // The owner's calls that may remove, or drop what they report, items
    // queued before them; CancelAll calls with AutoFreeData off leave what
    // they remove to the application.
    std::atomic<std::int64_t> CancelAlls{0};
    std::atomic<std::int64_t> OffCancelAlls{0};
    std::atomic<std::int64_t> Clears{0};
    // The owner is inside CancelAll, Withdraw or Clear: what is freed on its
    // thread now was removed, not handed out.
    const std::thread::id Owner = std::this_thread::get_id();
    std::atomic<bool> OwnerRemoving{false};
    bool RemovingHere() const { return OwnerRemoving.load() && std::this_thread::get_id() == Owner; }
    // What the workers run with, copied at Start as the workers copy it.
    std::atomic<bool> WorkersFreeData{true};
    std::atomic<bool> WorkersFreeResults{true};
};

// A work item, its result and its message; each notes its end in its record.
class TWork : public TCounted {
public:
    TWork(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {}
    ~TWork() override {
        TItemRecord& Record = Ledger[ID];
        if (Ledger.RemovingHere())
            (Record.Handed.load() == 0 ? Record.RemovedUnrun : Record.ClearedWithError).fetch_add(1);
        Record.Freed.fetch_add(1);
    }
    TLedger& Ledger;
};
class TResult : public TCounted {
public:
    TResult(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {
        Ledger[ID].ResultMade.fetch_add(1);
    }
    ~TResult() override {
        // A worker that is stopping, or whose item a CancelAll reached, drops
        // the result it has just made.
        TItemRecord& Record = Ledger[ID];
        if (const TVelmoraThread* Worker = TVelmoraThread::Current();
            Worker != nullptr && (Worker->Terminated() || Worker->Cancelled()))
            Record.ResultDroppedByWorker.fetch_add(1);
        if (Ledger.RemovingHere()) Record.ResultCleared.fetch_add(1);
        Record.ResultFreed.fetch_add(1);
    }
    TLedger& Ledger;
};
class TNote : public TCounted {
public:
    TNote(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {
        Ledger[ID].MessageSent.fetch_add(1);
    }
    ~TNote() override { Ledger[ID].MessageFreed.fetch_add(1); }
    TLedger& Ledger;
};

// Around the owner's CancelAll, Withdraw and Clear: see TLedger::OwnerRemoving.
struct TRemovalScope {
    explicit TRemovalScope(TLedger& ALedger) : Ledger(ALedger) { Ledger.OwnerRemoving.store(true); }
    ~TRemovalScope() { Ledger.OwnerRemoving.store(false); }
    TRemovalScope(const TRemovalScope&) = delete;
    TRemovalScope& operator=(const TRemovalScope&) = delete;
    TLedger& Ledger;
};

// What a worker callback throws: it names its item.
class TItemFailed : public std::runtime_error {
public:
    explicit TItemFailed(std::int32_t AID) : std::runtime_error("item failed"), ID(AID) {}
    std::int32_t ID;
};

// What a worker callback does with an item, chosen from the seed and the
// item's ID, so that a replay makes the same choices. All but NoResult
// answer with a result or an error (or both), which the test then counts.
enum class TChoice : std::uint8_t {
    Plain,              // a result
    NoResult,           // nothing
    ThrowBefore,        // throws before it sets a result
    ThrowAfter,         // sets a result, then throws
    Message,            // a message, then a result
    FollowUp,           // queues one to three follow-up items, then a result
    FollowUpThenThrow,  // queues follow-up items, then throws
    Long,               // computes for a while, giving up early once Cancelled(), then a result
};

TChoice Choose(std::uint64_t Seed, std::int32_t ID) {
    const auto Roll = static_cast<std::uint32_t>(test::Mix(Seed, ID, 1) % 100);
    if (Roll < 28) return TChoice::Plain;
    if (Roll < 34) return TChoice::NoResult;
    if (Roll < 42) return TChoice::ThrowBefore;
    if (Roll < 48) return TChoice::ThrowAfter;
    if (Roll < 60) return TChoice::Message;
    if (Roll < 76) return TChoice::FollowUp;
    if (Roll < 82) return TChoice::FollowUpThenThrow;
    return TChoice::Long;
}

constexpr std::int32_t MaxDepth = 3;
constexpr std::chrono::microseconds LongWork{300};

TEST(GroupSoak, EveryGroupedItemSettlesOnceAndNothingOfACancelledGroupArrives) {
    const test::TSoakSettings Settings = test::ReadSoakSettings("group soak", 20261214, 2.0);
    const std::uint64_t Seed = Settings.Seed;
    const double Seconds = Settings.Seconds;
    std::mt19937_64 Random(Seed);
    // Checks at the very end, once the pool, the groups and what the test
    // was left are gone.
    const test::TLeakCheck Leaks("seed " + std::to_string(Seed));
    // Sized for the run's length (fewer than 80,000 items and 2,000 groups
    // a second even on a fast machine), up to some 300 MB of records: a
    // longer run ends early, still checking everything, once they run short.
    const double Span = std::clamp(Seconds, 0.5, 30.0);
    TLedger Ledger(static_cast<std::size_t>(Span * 80000.0) + 65536,
                   static_cast<std::int32_t>(Span * 2000.0) + 1024);

    // The first failure is reported and ends the run; later checks keep
    // quiet, as one fault tends to cause a flood of others.
    bool Broken = false;
    auto Fail = [&](const std::string& What, std::int32_t ID = -1, std::int32_t Group = Ungrouped) {
        if (Broken) return;
        Broken = true;
        ADD_FAILURE() << What << (ID >= 0 ? " (item " + std::to_string(ID) + ")" : std::string())
                      << (Group >= 0 ? " (group " + std::to_string(Group) + ")" : std::string())
                      << "; replay with VELMORA_SOAK_SEED=" << Seed;
    };

    auto Pool = std::make_unique<TVelmora2>();
    Pool->SetThreadCount(tcManual);
    Pool->SetThreadCountManual(2);

    auto NoteQueued = [&Ledger](TItemRecord& Record) {
        Record.QueuedAfterCancelAlls.store(Ledger.CancelAlls.load());
        Record.QueuedAfterOffCancelAlls.store(Ledger.OffCancelAlls.load());
    };

    // On the workers. The records are written before the callback returns or
    // throws, and so before its item's report is queued.
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        const std::int32_t ID = static_cast<const TWork&>(*Data).ID;
        TItemRecord& Record = Ledger[ID];
        Ledger.InCallback.fetch_add(1);
        Record.Handed.fetch_add(1);
        struct TLeave {
            TLedger& Ledger;
            TItemRecord& Record;
            ~TLeave() {
                Record.Exited.fetch_add(1);
                Ledger.InCallback.fetch_sub(1);
            }
        } Leave{Ledger, Record};
        // Workers that do not free the item leave it to the application: it
        // is done with it at once.
        if (!Ledger.WorkersFreeData.load()) {
            Record.RanLeftToUs.store(1);
            delete std::exchange(Data, nullptr);
        }

        auto MakeResult = [&] {
            auto* Result = new TResult(Ledger, ID);
            // Workers that do not free results drop a result made while the
            // pool stops with nobody to own it (Velmora2.h): the test frees
            // it at the end if nobody else did.
            if (!Ledger.WorkersFreeResults.load()) Record.ResultLeftToUs.store(Result);
            Results = Result;
        };
        auto Throw = [&] {
            Record.Thrown.fetch_add(1);
            throw TItemFailed(ID);
        };
        auto QueueFollowUps = [&] {
            if (Record.Depth.load() >= MaxDepth) return;
            const std::int32_t Group = Record.Group.load();
            const auto Count = 1 + static_cast<std::int32_t>(test::Mix(Seed, ID, 2) % 3);
            for (std::int32_t I = 0; I < Count; ++I) {
                const std::int32_t Child = Ledger.NextID();
                if (Child < 0) return;
                TItemRecord& ChildRecord = Ledger[Child];
                ChildRecord.Group.store(Group);
                ChildRecord.Depth.store(Record.Depth.load() + 1);
                NoteQueued(ChildRecord);
                auto* Item = new TWork(Ledger, Child);
                ChildRecord.Item.store(Item);
                // Marked queued first: once queued, another worker may take
                // it, or the owner remove it, at once.
                ChildRecord.Queued.store(1);
                if (Group != Ungrouped) Ledger.Group(Group).FollowUps.fetch_add(1);
                if (Thread->AddWork(Item)) {
                    Ledger.FollowUps.fetch_add(1);
                    continue;
                }
                if (Group != Ungrouped) Ledger.Group(Group).FollowUps.fetch_sub(1);
                ChildRecord.Queued.store(0);
                ChildRecord.Refused.store(1);
                delete Item;
            }
        };

        switch (Choose(Seed, ID)) {
            case TChoice::Plain: MakeResult(); break;
            case TChoice::NoResult: break;
            case TChoice::ThrowBefore: Throw(); break;
            case TChoice::ThrowAfter:
                MakeResult();
                Throw();
                break;
            case TChoice::Message:
                Thread->SendMessage(std::make_unique<TNote>(Ledger, ID));
                MakeResult();
                break;
            case TChoice::FollowUp:
                QueueFollowUps();
                MakeResult();
                break;
            case TChoice::FollowUpThenThrow:
                QueueFollowUps();
                Throw();
                break;
            case TChoice::Long: {
                const auto Until = Clock::now() + LongWork;
                while (Clock::now() < Until && !Thread->Cancelled()) {
                }
                MakeResult();
                break;
            }
        }
    });

    // On the owner's thread. Drains are numbered, so that a progress
    // callback can tell a second call in the same drain.
    std::uint64_t DrainSerial = 0;
    bool InHandler = false;
    struct THandlerScope {
        bool& Flag;
        explicit THandlerScope(bool& AFlag) : Flag(AFlag) { Flag = true; }
        ~THandlerScope() { Flag = false; }
    };

    // Checks what every handler is handed: Kind names it in a failure. A
    // result or error must not come once the group's finished callback has.
    auto CheckHandedOut = [&](const char* Kind, std::int32_t ID, bool ResultOrError) -> TGroupRecord* {
        const std::int32_t Group = Ledger[ID].Group.load();
        if (Group == Ungrouped) {
            if (Pool->CurrentGroup() != nullptr)
                Fail(std::string("CurrentGroup() named a group for ") + Kind + " of an ungrouped item", ID);
            return nullptr;
        }
        TGroupRecord& G = Ledger.Group(Group);
        if (G.Destroyed)
            Fail(std::string(Kind) + " reached a handler after its group was destroyed", ID, Group);
        else if (G.Cancelled)
            Fail(std::string(Kind) + " reached a handler after its group's Cancel returned", ID, Group);
        else if (Pool->CurrentGroup() != G.Handle.get())
            Fail(std::string("CurrentGroup() did not name the group of ") + Kind, ID, Group);
        if (ResultOrError && G.FinishedCalls != 0)
            Fail(std::string(Kind) + " reached a handler after its group's finished callback", ID, Group);
        return &G;
    };

    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Results) {
        const THandlerScope Scope(InHandler);
        const std::int32_t ID = static_cast<const TResult&>(*Results).ID;
        TItemRecord& Record = Ledger[ID];
        if (Record.ResultHanded.fetch_add(1) != 0) Fail("a result was handed out twice", ID);
        if (TGroupRecord* G = CheckHandedOut("a result", ID, true);
            G != nullptr && Record.Thrown.load() == 0 &&
            Record.QueuedAfterCancelAlls.load() == Ledger.CancelAlls.load())
            ++G->ResultsHanded;
        if (!Pool->AutoFreeResults()) delete std::exchange(Results, nullptr);  // ours now
    });
    Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr& Error, TObject*& Data) {
        const THandlerScope Scope(InHandler);
        std::int32_t ID = -1;
        try {
            std::rethrow_exception(Error);
        } catch (const TItemFailed& Failed) {
            ID = Failed.ID;
        } catch (...) {
            Fail("the error handler was given an exception no callback threw");
            return;
        }
        TItemRecord& Record = Ledger[ID];
        if (Record.ErrorHanded.fetch_add(1) != 0) Fail("an error was handed out twice", ID);
        if (Record.Thrown.load() != 1) Fail("an error was handed out that was never thrown", ID);
        if (Data != nullptr && static_cast<const TWork&>(*Data).ID != ID)
            Fail("an error came with another item", ID);
        if (TGroupRecord* G = CheckHandedOut("an error", ID, true)) ++G->ErrorsHanded;
        // The item, when the pool owned it: freed by the pool with
        // AutoFreeErrors on, ours otherwise.
        if (Data != nullptr && !Pool->AutoFreeErrors()) delete std::exchange(Data, nullptr);
    });
    Pool->SetThreadMessage([&](TObject*, TObject*& Message) {
        const THandlerScope Scope(InHandler);
        const std::int32_t ID = static_cast<const TNote&>(*Message).ID;
        if (Ledger[ID].MessageHanded.fetch_add(1) != 0) Fail("a message was handed out twice", ID);
        // A message may come after its group finished: only the results
        // and errors come before the finished callback.
        CheckHandedOut("a message", ID, false);
        if (!Pool->AutoFreeMessages()) delete std::exchange(Message, nullptr);
    });
    // Only for objects of a cancelled (or destroyed) group, with their
    // AutoFree flag off; it owns them.
    const TThreadResultsCallback DroppedHandler = [&](TObject*, TObject*& Obj) {
        const THandlerScope Scope(InHandler);
        const auto& Counted = dynamic_cast<const TCounted&>(*Obj);
        const std::int32_t ID = Counted.ID;
        Ledger[ID].Dropped.fetch_add(1);
        if (dynamic_cast<const TResult*>(Obj) != nullptr) Ledger[ID].ResultDropped.fetch_add(1);
        const std::int32_t Group = Ledger[ID].Group.load();
        if (Group == Ungrouped) {
            Fail("the dropped handler was given an object of an ungrouped item", ID);
        } else {
            const TGroupRecord& G = Ledger.Group(Group);
            if (!G.Cancelled && !G.Destroyed)
                Fail("the dropped handler was given an object of a group never cancelled", ID, Group);
            if (Pool->CurrentGroup() != G.Handle.get())
                Fail("CurrentGroup() in the dropped handler did not name the item's group", ID, Group);
        }
        const bool FlagOn = dynamic_cast<const TResult*>(Obj) != nullptr ? Pool->AutoFreeResults()
                            : dynamic_cast<const TNote*>(Obj) != nullptr ? Pool->AutoFreeMessages()
                                                                         : Pool->AutoFreeErrors();
        if (FlagOn) Fail("the dropped handler was given an object its AutoFree flag frees", ID, Group);
        delete std::exchange(Obj, nullptr);
    };

    // Once a group's Cancel has returned, whatever of it settles settles as
    // cancelled, whatever its worker made of it.
    auto SettledAfterCancel = [](const TGroupRecord& G, const TGroupCounts& Counts) {
        return G.Cancelled && (Counts.Done != G.AtCancel.Done || Counts.Failed != G.AtCancel.Failed);
    };

    // Opens a group whose callbacks check when and how they are called.
    auto OpenGroup = [&]() -> std::int32_t {
        if (Ledger.OpenedGroups >= Ledger.GroupCapacity) return Ungrouped;
        const std::int32_t Index = Ledger.OpenedGroups++;
        TGroupRecord& G = Ledger.Group(Index);
        G.Opened = true;
        G.Handle = std::make_unique<TWorkGroup>(*Pool);
        G.Handle->SetOnProgress([&, Index](TWorkGroup& Group, const TGroupCounts& Counts) {
            TGroupRecord& R = Ledger.Group(Index);
            if (&Group != R.Handle.get()) Fail("a progress callback came with another group", -1, Index);
            if (InHandler) Fail("a progress callback came from inside a handler", -1, Index);
            if (R.FinishedCalls != 0) Fail("a progress callback came after the finished callback", -1, Index);
            if (R.LastProgressDrain == DrainSerial)
                Fail("two progress callbacks came in one drain", -1, Index);
            if (Counts.Added < R.LastProgress.Added || Counts.Done < R.LastProgress.Done ||
                Counts.Failed < R.LastProgress.Failed || Counts.Cancelled < R.LastProgress.Cancelled)
                Fail("a progress callback's counts went back", -1, Index);
            if (Counts.Done + Counts.Failed + Counts.Cancelled > Counts.Added)
                Fail("a progress callback counted more settled than added", -1, Index);
            if (SettledAfterCancel(R, Counts))
                Fail(
                    "a progress callback counted an item of a cancelled group done or failed after the "
                    "cancel",
                    -1, Index);
            R.LastProgressDrain = DrainSerial;
            R.LastProgress = Counts;
            ++R.ProgressCalls;
        });
        G.Handle->SetOnFinished([&, Index](TWorkGroup& Group) {
            TGroupRecord& R = Ledger.Group(Index);
            if (&Group != R.Handle.get()) Fail("a finished callback came with another group", -1, Index);
            if (InHandler) Fail("a finished callback came from inside a handler", -1, Index);
            if (++R.FinishedCalls != 1) Fail("a finished callback came twice", -1, Index);
            const TGroupCounts Counts = Group.Counts();
            if (!Group.Finished() || Counts.Out() != 0)
                Fail("a finished callback came with items still out", -1, Index);
            if (Counts.Done + Counts.Failed + Counts.Cancelled != Counts.Added)
                Fail("a finished callback came with counts that do not add up", -1, Index);
            if (SettledAfterCancel(R, Counts))
                Fail(
                    "a finished callback counted an item of a cancelled group done or failed after the "
                    "cancel",
                    -1, Index);
            R.AtFinish = Counts;
        });
        return Index;
    };
    // The groups whose handles live, to choose from.
    std::vector<std::int32_t> Live;

    std::int64_t CancelsCalled = 0, Destroyed = 0, Withdrawn = 0, Restarts = 0;
    std::int32_t QuietPoints = 0;
    bool MarkerlessSinceClear = false;  // workers that report no progress took items since the last Clear

    auto StartPool = [&](bool Change) {
        if (Change) {
            Pool->SetReportProgress(Random() % 4 != 0);
            Pool->SetAutoFreeData(Random() % 4 != 0);
            Pool->SetAutoFreeResults(Random() % 3 != 0);
            Pool->SetAutoFreeMessages(Random() % 3 != 0);
            Pool->SetAutoFreeErrors(Random() % 3 != 0);
            Pool->SetThreadDroppedCallback(Random() % 2 == 0 ? DroppedHandler : TThreadResultsCallback());
        }
        // Read by the workers only after Start has built them.
        Ledger.WorkersFreeData.store(Pool->AutoFreeData());
        Ledger.WorkersFreeResults.store(Pool->AutoFreeResults());
        if (!Pool->ReportProgress()) MarkerlessSinceClear = true;
        Pool->Start();
        ++Restarts;
    };

    // A group's Cancel or destruction, or the pool's: see
    // TGroupRecord::ItemsLeftToUs.
    auto NoteGroupCancel = [&](TGroupRecord& G) {
        if (!Pool->AutoFreeData() || (Pool->Active() && !Ledger.WorkersFreeData.load()))
            G.ItemsLeftToUs = true;
    };

    auto AddItem = [&](std::int32_t Group) {
        const std::int32_t ID = Ledger.NextID();
        if (ID < 0) return;
        TItemRecord& Record = Ledger[ID];
        Record.Group.store(Group);
        NoteQueued(Record);
        auto Item = std::make_unique<TWork>(Ledger, ID);
        Record.Item.store(Item.get());
        if (Group == Ungrouped) {
            Record.Queued.store(1);
            if (!Pool->AddWork(std::move(Item))) Fail("the pool refused an item", ID);
            return;
        }
        TGroupRecord& G = Ledger.Group(Group);
        // A finished or cancelled group takes no more work, and says so.
        const bool Closed = G.Handle->Finished() || G.Handle->Cancelled();
        Record.Queued.store(1);
        try {
            if (!G.Handle->AddWork(std::move(Item))) Fail("a group refused an item", ID, Group);
            if (Closed) Fail("a finished or cancelled group took more work", ID, Group);
            ++G.OwnerAdded;
        } catch (const std::logic_error&) {
            Record.Queued.store(0);
            Record.Refused.store(1);
            if (!Closed) Fail("an open group refused work", ID, Group);
        }
    };
    auto AddBurst = [&] {
        const auto Roll = Random() % 8;
        std::int32_t Group = Ungrouped;
        if (Roll >= 2 && !Live.empty()) Group = Live[Random() % Live.size()];
        if (Roll == 7 || (Roll >= 2 && Live.empty())) {
            Group = OpenGroup();
            if (Group != Ungrouped) Live.push_back(Group);
        }
        const auto Burst = 1 + static_cast<std::int32_t>(Random() % 24);
        for (std::int32_t I = 0; I < Burst; ++I) AddItem(Group);
    };

    auto CancelGroup = [&] {
        if (Live.empty()) return;
        TGroupRecord& G = Ledger.Group(Live[Random() % Live.size()]);
        ++CancelsCalled;
        NoteGroupCancel(G);
        const bool First = !G.Cancelled;
        G.Handle->Cancel();
        // What the first Cancel left is what the later checks compare with.
        if (First) G.AtCancel = G.Handle->Counts();
        G.Cancelled = true;
    };
    auto DestroyGroup = [&] {
        if (Live.empty()) return;
        const auto At = Random() % Live.size();
        TGroupRecord& G = Ledger.Group(Live[At]);
        Live.erase(Live.begin() + static_cast<std::ptrdiff_t>(At));
        ++Destroyed;
        NoteGroupCancel(G);
        G.Destroyed = true;
        G.Handle.reset();
    };
    auto CancelEverything = [&] {
        // Counted before: a worker may see Cancelled() as soon as it begins.
        Ledger.CancelAlls.fetch_add(1);
        if (!Pool->AutoFreeData()) Ledger.OffCancelAlls.fetch_add(1);
        const TRemovalScope Removing(Ledger);
        Pool->CancelAll();
    };
    // Withdraws the queued items of one residue class of IDs, or of one
    // group, or the follow-up work: exactly the ones picked go.
    auto WithdrawSome = [&] {
        const auto How = Random() % 3;
        const auto Modulus = 2 + static_cast<std::int32_t>(Random() % 6);
        const auto Residue = static_cast<std::int32_t>(Random() % static_cast<std::uint64_t>(Modulus));
        const std::int32_t Group = Live.empty() ? Ungrouped : Live[Random() % Live.size()];
        std::vector<std::int32_t> Picked;
        const TRemovalScope Removing(Ledger);
        const std::int32_t Removed = Pool->Withdraw([&](const TObject& Data) {
            const std::int32_t ID = static_cast<const TWork&>(Data).ID;
            const TItemRecord& Record = Ledger[ID];
            const bool Pick = How == 0   ? ID % Modulus == Residue
                              : How == 1 ? Record.Group.load() == Group
                                         : Record.Depth.load() > 0;
            if (Pick) {
                Picked.push_back(ID);
                Ledger[ID].Withdrawn.store(1);
            }
            return Pick;
        });
        Withdrawn += Removed;
        if (Removed != static_cast<std::int32_t>(Picked.size()))
            Fail("Withdraw's count is not the number of items its predicate picked");
        for (const std::int32_t ID : Picked) {
            TItemRecord& Record = Ledger[ID];
            if (Pool->AutoFreeData()) {
                if (Record.Freed.load() != 1) Fail("a withdrawn item was not freed", ID);
            } else {
                // Ours now: the predicate told us which.
                if (Record.Freed.load() != 0) Fail("a withdrawn item was freed with AutoFreeData off", ID);
                Record.FreedByTest.fetch_add(1);
                delete Record.Item.load();
            }
            if (Record.Handed.load() != 0) Fail("a withdrawn item was handed to a worker", ID);
        }
    };

    auto Checkpoint = [&] {
        if (Pool->WorkLeft() < 0) Fail("WorkLeft() fell below zero");
    };
    auto FullDrain = [&] {
        ++DrainSerial;
        Pool->CheckIncomingMessages();
        ++DrainSerial;
        Pool->CheckIncomingResults();
        Checkpoint();
    };
    auto BoundedDrain = [&] {
        const auto MaxItems = static_cast<std::int32_t>(Random() % 9);  // 0 included
        const std::chrono::microseconds Budget(Random() % 200);
        ++DrainSerial;
        Pool->CheckIncomingMessages(MaxItems, Budget);
        ++DrainSerial;
        Pool->CheckIncomingResults(MaxItems, Budget);
        Checkpoint();
    };

    // Stops the pool and drains until both queues are empty: every item
    // taken has reported and every report was handed out. What is still
    // out is exactly what is queued, for the pool and for each group.
    auto QuietPoint = [&] {
        Pool->Stop();
        const test::TDeadline GiveUp;
        while (Pool->MessageQueue.Count() > 0 || Pool->ResultMessageQueue.Count() > 0) {
            if (GiveUp.Passed()) {
                Fail("the drains left objects queued");
                return;
            }
            FullDrain();
        }
        // One more, for the group callbacks a cancel made due outside a drain.
        FullDrain();
        ++QuietPoints;
        const std::intptr_t Queued = Pool->WorkMessageQueue.Count();
        if (!MarkerlessSinceClear && Pool->WorkLeft() != Queued)
            Fail("stopped and drained, WorkLeft() is not the number of items queued");
        if (Pool->WorkLeft() < Queued)
            Fail("stopped and drained, WorkLeft() is below the number of items queued");
        std::vector<std::uint64_t> QueuedOf(static_cast<std::size_t>(Ledger.OpenedGroups), 0);
        Pool->Withdraw([&](const TObject& Data) {
            const std::int32_t Group = Ledger[static_cast<const TWork&>(Data).ID].Group.load();
            if (Group != Ungrouped) ++QueuedOf[static_cast<std::size_t>(Group)];
            return false;
        });
        for (const std::int32_t Group : Live) {
            const TGroupCounts Counts = Ledger.Group(Group).Handle->Counts();
            if (Counts.Out() != QueuedOf[static_cast<std::size_t>(Group)])
                Fail("stopped and drained, a group's Out() is not the number of its items queued", -1, Group);
        }
    };
    auto ClearAll = [&] {
        Ledger.Clears.fetch_add(1);
        {
            const TRemovalScope Removing(Ledger);
            Pool->Clear();
        }
        MarkerlessSinceClear = Pool->Active() && !Pool->ReportProgress();
        if (!Pool->Active()) {
            // Nothing is out any more: not even what markerless workers took.
            if (Pool->WorkLeft() != 0) Fail("a Clear of a stopped pool left WorkLeft() above zero");
        }
    };
    auto Restart = [&] {
        QuietPoint();
        if (Random() % 3 == 0) ClearAll();
        StartPool(true);
    };

    StartPool(true);
    const auto Deadline = Clock::now() + std::chrono::duration<double>(Seconds);
    std::int32_t Operations = 0;
    while (Clock::now() < Deadline && !Ledger.NearlyFull() && !Broken) {
        ++Operations;
        switch (Random() % 24) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: AddBurst(); break;
            case 5:
                if (const std::int32_t Group = OpenGroup(); Group != Ungrouped) Live.push_back(Group);
                break;
            case 6:
            case 7: CancelGroup(); break;
            case 8: DestroyGroup(); break;
            case 9: CancelEverything(); break;
            case 10:
            case 11: WithdrawSome(); break;
            case 12:
                if (Random() % 3 == 0) ClearAll();
                break;
            case 13:
            case 14:
            case 15: FullDrain(); break;
            case 16:
            case 17:
            case 18: BoundedDrain(); break;
            case 19:
                if (Pool->WaitForIncoming(std::chrono::milliseconds(2)) == wrArrived) BoundedDrain();
                break;
            case 20:
                if (Random() % 4 == 0) Restart();
                break;
            default: break;  // the workers get ahead
        }
        // Keep a few groups open, and let go of the ones that are done with.
        if (Live.size() > 8) DestroyGroup();
    }

    // Run out what is still queued, with markers, until the pool is quiet
    // with nothing queued; follow-up work may refill the queue until then.
    Pool->Stop();
    Pool->SetReportProgress(true);
    auto GroupsIdle = [&] {
        return std::all_of(Live.begin(), Live.end(), [&](std::int32_t Group) {
            return Ledger.Group(Group).Handle->Counts().Out() == 0;
        });
    };
    const test::TDeadline GiveUp(std::chrono::seconds(60));
    while (!Broken) {
        StartPool(false);
        while ((Pool->WorkMessageQueue.Count() > 0 || !GroupsIdle()) && !GiveUp.Passed()) {
            Pool->WaitForIncoming(std::chrono::milliseconds(5));
            FullDrain();
        }
        QuietPoint();
        if (Pool->WorkMessageQueue.Count() == 0) break;
        if (GiveUp.Passed()) {
            Fail("the work did not run out");
            break;
        }
    }
    // A group that never had work finishes once cancelled.
    for (const std::int32_t Group : Live) {
        TGroupRecord& G = Ledger.Group(Group);
        if (!G.Handle->Finished()) {
            G.Handle->Cancel();
            if (!G.Cancelled) G.AtCancel = G.Handle->Counts();
            G.Cancelled = true;
        }
    }
    FullDrain();
    ClearAll();
    if (Pool->WorkLeft() != 0) Fail("quiet and cleared, WorkLeft() is not zero");

    for (std::int32_t Index = 0; Index < Ledger.OpenedGroups && !Broken; ++Index) {
        TGroupRecord& G = Ledger.Group(Index);
        if (G.Destroyed) {
            if (G.FinishedCalls > 1) Fail("a finished callback came twice", -1, Index);
            continue;
        }
        const TGroupCounts Counts = G.Handle->Counts();
        const auto Added = G.OwnerAdded + static_cast<std::uint64_t>(G.FollowUps.load());
        if (Counts.Added != Added)
            Fail("a group's Added is not the number of items queued through it", -1, Index);
        if (Counts.Done + Counts.Failed + Counts.Cancelled != Counts.Added || Counts.Out() != 0)
            Fail("a group's counts do not add up", -1, Index);
        if (!G.Handle->Finished()) Fail("a group with nothing out has not finished", -1, Index);
        if (G.FinishedCalls != 1)
            Fail("a finished group's finished callback did not come exactly once", -1, Index);
        if (!(Counts == G.AtFinish)) Fail("a group's counts moved after its finished callback", -1, Index);
        if (G.ProgressCalls > 0 && !(G.LastProgress == Counts) && Counts.Added != 0)
            Fail("the last progress callback did not show the final counts", -1, Index);
        if (G.Cancelled) {
            if (SettledAfterCancel(G, Counts))
                Fail("an item of a cancelled group settled as done or failed after the cancel", -1, Index);
            if (G.ResultsHanded > Counts.Done || G.ErrorsHanded > Counts.Failed)
                Fail("a cancelled group handed out more than it counted settled", -1, Index);
        } else {
            if (Counts.Failed != G.ErrorsHanded)
                Fail("a group's Failed is not the number of its errors handed out", -1, Index);
            if (Counts.Done < G.ResultsHanded)
                Fail("a group counted fewer items done than results handed out", -1, Index);
        }
    }

    std::int64_t CheckedEndToEnd = 0, FinishedCallbacks = 0;
    for (std::int32_t Index = 0; Index < Ledger.OpenedGroups; ++Index)
        FinishedCallbacks += Ledger.Group(Index).FinishedCalls;
    // Settles never: an item not of a cancelled or destroyed group, with
    // the pool quiet and cleared, either ran once or was removed unrun by
    // CancelAll, Withdraw or Clear (or left to us by a CancelAll with
    // AutoFreeData off); and its error and result were handed out, unless
    // Clear removed them, or a worker dropped the result as its item was
    // cancelled or the pool stopping (or left it to nobody, not freeing
    // results).
    for (std::int32_t ID = 0; ID < Ledger.Used() && !Broken; ++ID) {
        const TItemRecord& Record = Ledger[ID];
        const std::int32_t Group = Record.Group.load();
        if (Record.Queued.load() == 0) continue;
        if (Group != Ungrouped && (Ledger.Group(Group).Destroyed || Ledger.Group(Group).Cancelled)) continue;
        ++CheckedEndToEnd;
        if (Record.Handed.load() == 0) {
            const bool LeftToUs = Record.Freed.load() == 0 &&
                                  Record.QueuedAfterOffCancelAlls.load() < Ledger.OffCancelAlls.load();
            if (Record.RemovedUnrun.load() != 1 && !LeftToUs)
                Fail("an item neither ran nor was removed by the owner", ID, Group);
            continue;
        }
        if (Record.Thrown.load() != 0 && Record.RanLeftToUs.load() == 0 && Record.ErrorHanded.load() != 1 &&
            Record.ClearedWithError.load() != 1)
            Fail("an item's error was neither handed out nor cleared", ID, Group);
        if (Record.ResultMade.load() != 0 && Record.ResultHanded.load() == 0 &&
            Record.ResultDroppedByWorker.load() == 0 && Record.ResultCleared.load() == 0 &&
            !(Record.ResultFreed.load() == 0 && Record.ResultLeftToUs.load() != nullptr))
            Fail("an item's result was neither handed out, nor cleared, nor dropped by its worker", ID,
                 Group);
    }

    // The pool goes first, with groups still open, one of them with work
    // queued and perhaps running: they settle as cancelled, and no callback
    // of theirs runs from the destructor.
    std::int32_t LastGroup = Ungrouped;
    if (!Broken && (LastGroup = OpenGroup()) != Ungrouped) {
        Live.push_back(LastGroup);
        for (std::int32_t I = 0; I < 20; ++I) AddItem(LastGroup);
        Pool->Start();
        if (Random() % 2 == 0) Pool->WaitForIncoming(std::chrono::milliseconds(2));
    }
    std::vector<std::int32_t> CallsBefore;
    for (const std::int32_t Group : Live)
        CallsBefore.push_back(Ledger.Group(Group).FinishedCalls + Ledger.Group(Group).ProgressCalls);
    for (const std::int32_t Group : Live) NoteGroupCancel(Ledger.Group(Group));
    Pool.reset();
    for (std::size_t I = 0; I < Live.size() && !Broken; ++I) {
        TGroupRecord& G = Ledger.Group(Live[I]);
        if (G.Handle->Pool() != nullptr) Fail("a group still names its destroyed pool", -1, Live[I]);
        if (!G.Handle->Finished()) Fail("the pool was destroyed and a group has not finished", -1, Live[I]);
        if (G.Handle->Counts().Out() != 0)
            Fail("the pool was destroyed and a group's items are still out", -1, Live[I]);
        if (G.FinishedCalls + G.ProgressCalls != CallsBefore[I])
            Fail("the pool's destructor called a group callback", -1, Live[I]);
        if (G.Handle->Cancel() != 0) Fail("a group of a destroyed pool cancelled something", -1, Live[I]);
        try {
            G.Handle->AddWork(std::make_unique<TCounted>());
            Fail("a group of a destroyed pool took work", -1, Live[I]);
        } catch (const std::logic_error&) {
        }
    }
    for (const std::int32_t Group : Live) Ledger.Group(Group).Handle.reset();

    // Everything is gone but what the flags left to the application: an
    // item removed, or taken and left unrun, after AutoFreeData was off, and
    // a result dropped while the workers, not freeing results, stopped.
    std::int64_t LeftToUs = 0;
    for (std::int32_t ID = 0; ID < Ledger.Used(); ++ID) {
        TItemRecord& Record = Ledger[ID];
        const std::int32_t Group = Record.Group.load();
        const bool MayBeOurs = Record.QueuedAfterOffCancelAlls.load() < Ledger.OffCancelAlls.load() ||
                               (Group != Ungrouped && Ledger.Group(Group).ItemsLeftToUs);
        if (Record.Queued.load() != 0 && Record.Freed.load() == 0 && Record.Handed.load() == 0 && MayBeOurs) {
            Record.FreedByTest.fetch_add(1);
            delete Record.Item.load();
            ++LeftToUs;
        }
        if (Record.ResultMade.load() != 0 && Record.ResultFreed.load() == 0 &&
            Record.ResultLeftToUs.load() != nullptr && Record.ResultHanded.load() == 0 &&
            Record.ResultDropped.load() == 0) {
            delete Record.ResultLeftToUs.load();
            ++LeftToUs;
        }
    }

    for (std::int32_t ID = 0; ID < Ledger.Used() && !Broken; ++ID) {
        const TItemRecord& Record = Ledger[ID];
        const bool Queued = Record.Queued.load() != 0;
        if (Record.Refused.load() != 0 && Queued) Fail("an item was both refused and queued", ID);
        if (Record.Handed.load() > 1) Fail("an item was handed to workers more than once", ID);
        if (Record.Exited.load() != Record.Handed.load()) Fail("a worker callback never returned", ID);
        if ((Queued || Record.Refused.load() != 0) && Record.Freed.load() != 1)
            Fail(Record.Freed.load() == 0 ? "a work item leaked" : "a work item was freed twice", ID);
        if (Record.FreedByTest.load() > 1) Fail("the test freed an item twice", ID);
        if (Record.ErrorHanded.load() > Record.Thrown.load()) Fail("an error was handed out twice", ID);
        if (Record.ResultFreed.load() != Record.ResultMade.load())
            Fail(Record.ResultFreed.load() < Record.ResultMade.load() ? "a result leaked"
                                                                      : "a result was freed twice",
                 ID);
        if (Record.MessageFreed.load() != Record.MessageSent.load())
            Fail(Record.MessageFreed.load() < Record.MessageSent.load() ? "a message leaked"
                                                                        : "a message was freed twice",
                 ID);
        if (Record.MessageHanded.load() > Record.MessageSent.load())
            Fail("a message was handed out twice", ID);
    }

    std::printf(
        "group soak: %d operations, %d quiet points, %d groups (%lld finished callbacks, %lld cancels, "
        "%lld destroyed), %d items (%lld follow-ups, %lld checked end to end, %lld left to the application), "
        "%lld cancel-alls, %lld withdrawn, %lld clears, %lld starts\n",
        Operations, QuietPoints, Ledger.OpenedGroups, static_cast<long long>(FinishedCallbacks),
        static_cast<long long>(CancelsCalled), static_cast<long long>(Destroyed), Ledger.Used(),
        static_cast<long long>(Ledger.FollowUps.load()), static_cast<long long>(CheckedEndToEnd),
        static_cast<long long>(LeftToUs), static_cast<long long>(Ledger.CancelAlls.load()),
        static_cast<long long>(Withdrawn), static_cast<long long>(Ledger.Clears.load()),
        static_cast<long long>(Restarts));
}

}  // namespace
}  // namespace velmora
