// A randomized, seeded, time-bounded soak of the owner's controls over work
// in flight: while the workers run, the owner adds bursts of work, withdraws
// some of the queued items, cancels everything now and then, and drains with
// full and bounded drains; the worker callbacks throw (before or after they
// set a result), queue follow-up work, send messages, or compute for a while
// watching Cancelled(). Every work item has a record, indexed by its ID, of
// what happened to it, so that the test can prove, whenever WorkFinished()
// comes true after a drain and again at the end:
//
// - every item queued, by the owner or as follow-up work, was either handed
//   to a worker once or removed from the queue once (by Withdraw or
//   CancelAll), never both; a follow-up that was refused was never queued;
// - every error thrown reached the error handler once, with its own item,
//   before any result of that item;
// - every result reached the results handler at most once; never one whose
//   worker saw Cancelled(); and one that never arrived can only have been
//   dropped by a CancelAll begun after its item was queued;
// - a worker sees Cancelled() only after a CancelAll that began after its
//   item was queued: work added after a CancelAll runs as usual;
// - WorkFinished() means that nothing is outstanding: no item queued, no
//   worker callback still running, WorkLeft() never below zero, and the
//   counts of Statistics() agree with the records;
// - and, at the end, every object was freed once and nothing leaked.
//
// VELMORA_SOAK_SECONDS (default 2) and VELMORA_SOAK_SEED (fixed unless
// given, so every run makes the same choices) as SoakSettings.h says.
//
// A replay makes the same choices, but the threads interleave anew: a
// failure that hangs on a race may need a few runs to show again.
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
#include "LeakCheck.h"
#include "SoakSettings.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;
using Clock = std::chrono::steady_clock;

// What happened to one work item, and to its result and message. Written by
// the workers and the owner at once, so every field is atomic; the owner
// reads a record whole only when the pool is quiet (see Checkpoint).
struct TRecord {
    std::atomic<std::int32_t> Depth{0};  // 0 for the owner's items, one more per follow-up
    // CancelAll calls ended before the item was queued (read just before
    // AddWork): a CancelAll that may mark the item is one numbered higher.
    std::atomic<std::int64_t> QueuedAfterCancels{0};
    std::atomic<std::int32_t> Queued{0};   // accepted by AddWork
    std::atomic<std::int32_t> Refused{0};  // a follow-up that AddWork refused
    std::atomic<std::int32_t> Handed{0};   // worker callbacks it was handed to
    std::atomic<std::int32_t> Exited{0};   // ... and that have returned or thrown
    std::atomic<std::int32_t> Removed{0};  // freed without ever being handed to a worker
    std::atomic<std::int32_t> Picked{0};   // times a Withdraw predicate accepted it
    std::atomic<std::int32_t> Freed{0};
    std::atomic<std::int32_t> SawCancelled{0};   // its worker read Cancelled() true
    std::atomic<std::int32_t> RefusedInTime{0};  // AddWork refused it while Cancelled() was false
    std::atomic<std::int32_t> Thrown{0};         // its callback threw
    std::atomic<std::int32_t> ErrorsHandled{0};  // ... and the error handler was given that
    std::atomic<std::int32_t> ResultMade{0};     // its callback set a result
    std::atomic<std::int32_t> ResultHanded{0};   // ... that the results handler was given
    std::atomic<std::int32_t> ResultFreed{0};
    std::atomic<std::int32_t> MessageSent{0};
    std::atomic<std::int32_t> MessageHanded{0};
    std::atomic<std::int32_t> MessageFreed{0};
};

// The records of one run, and the counts the owner checks against the pool.
struct TLedger {
    explicit TLedger(std::size_t ACapacity) : Capacity(ACapacity), Records(new TRecord[ACapacity]) {}

    // A fresh ID, or -1 once the records are used up (the run then winds down).
    std::int32_t NextID() {
        const std::int32_t ID = Issued.fetch_add(1);
        return static_cast<std::size_t>(ID) < Capacity ? ID : -1;
    }
    std::int32_t Used() const {
        return static_cast<std::int32_t>(std::min<std::size_t>(Issued.load(), Capacity));
    }
    bool NearlyFull() const { return static_cast<std::size_t>(Issued.load()) + 4096 >= Capacity; }
    TRecord& operator[](std::int32_t ID) { return Records[static_cast<std::size_t>(ID)]; }

    const std::size_t Capacity;
    std::unique_ptr<TRecord[]> Records;
    std::atomic<std::int32_t> Issued{0};
    std::atomic<std::int32_t> InCallback{0};        // worker callbacks running now
    std::atomic<std::int64_t> Thrown{0};            // errors thrown, all items
    std::atomic<std::int64_t> RemovedFromQueue{0};  // items freed without being handed out
    std::atomic<std::int64_t> CancelsEnded{0};      // CancelAll calls that have returned
    std::atomic<std::int64_t> FollowUps{0};         // follow-ups queued
};

// A work item; it notes its own end in its record.
class TWork : public TCounted {
public:
    TWork(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {}
    ~TWork() override {
        TRecord& Record = Ledger[ID];
        Record.Freed.fetch_add(1);
        if (Record.Queued.load() != 0 && Record.Handed.load() == 0) {
            Record.Removed.fetch_add(1);
            Ledger.RemovedFromQueue.fetch_add(1);
        }
    }
    TLedger& Ledger;
};

// A result, or a message, of the work item with the same ID.
class TResult : public TCounted {
public:
    TResult(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {
        Ledger[ID].ResultMade.fetch_add(1);
    }
    ~TResult() override { Ledger[ID].ResultFreed.fetch_add(1); }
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

// What a worker callback throws: it names its item.
class TItemFailed : public std::runtime_error {
public:
    explicit TItemFailed(std::int32_t AID) : std::runtime_error("item failed"), ID(AID) {}
    std::int32_t ID;
};

// What a worker callback does with its item, chosen from the seed and the
// item's ID, so that a replay makes the same choices.
enum class TChoice : std::uint8_t {
    Plain,              // a result
    NoResult,           // nothing
    Message,            // a message, then a result
    ThrowBefore,        // throws before it sets a result
    ThrowAfter,         // sets a result, then throws
    FollowUp,           // queues one to three follow-up items, then a result
    FollowUpThenThrow,  // queues follow-up items, then throws
    Long,               // computes for a while, giving up early once Cancelled()
};

TChoice Choose(std::uint64_t Seed, std::int32_t ID) {
    const auto Roll = static_cast<std::uint32_t>(test::Mix(Seed, ID, 1) % 100);
    if (Roll < 30) return TChoice::Plain;
    if (Roll < 38) return TChoice::NoResult;
    if (Roll < 46) return TChoice::Message;
    if (Roll < 56) return TChoice::ThrowBefore;
    if (Roll < 66) return TChoice::ThrowAfter;
    if (Roll < 82) return TChoice::FollowUp;
    if (Roll < 88) return TChoice::FollowUpThenThrow;
    return TChoice::Long;
}

// Follow-up work stops at this depth, so that a tree of it stays small.
constexpr std::int32_t MaxDepth = 3;
// How long a Long item computes when nobody cancels it.
constexpr std::chrono::microseconds LongWork{300};

TEST(ControlSoak, ErrorsCancelsAndFollowUpsAreAccountedFor) {
    const test::TSoakSettings Settings = test::ReadSoakSettings("control soak", 20240611, 2.0);
    const std::uint64_t Seed = Settings.Seed;
    const double Seconds = Settings.Seconds;
    std::mt19937_64 Random(Seed);
    // Checks at the end of the test, once the pool and what the handlers kept are freed.
    const test::TLeakCheck Leaks("seed " + std::to_string(Seed));

    // Sized for the run's length (fewer than 50,000 items a second even on a
    // fast machine); the run ends early, still checking everything, if the
    // records run short.
    TLedger Ledger(static_cast<std::size_t>(std::clamp(Seconds, 0.5, 3600.0) * 50000.0) + 65536);

    // Work items the error handler kept; the test frees them at the end.
    std::vector<TObject*> KeptByOwner;

    // The first failure is reported and ends the run; the later checks then
    // keep quiet, as one fault tends to cause a flood of others.
    bool Broken = false;
    auto Fail = [&](const std::string& What, std::int32_t ID = -1) {
        if (Broken) return;
        Broken = true;
        ADD_FAILURE() << What << (ID >= 0 ? " (item " + std::to_string(ID) + ")" : std::string())
                      << "; replay with VELMORA_SOAK_SEED=" << Seed;
    };

    auto Pool = std::make_unique<TVelmora2>();
    Pool->SetThreadCount(tcManual);
    Pool->SetThreadCountManual(static_cast<std::int32_t>(1 + Random() % 4));

    // On the workers. The records are written before the callback returns or
    // throws, and so before its item's marker is queued.
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        const auto& Work = static_cast<const TWork&>(*Data);
        const std::int32_t ID = Work.ID;
        TRecord& Record = Ledger[ID];
        Ledger.InCallback.fetch_add(1);
        Record.Handed.fetch_add(1);
        // Left however the callback ends, as the very last thing it does.
        struct TLeave {
            TLedger& Ledger;
            TRecord& Record;
            ~TLeave() {
                Record.Exited.fetch_add(1);
                Ledger.InCallback.fetch_sub(1);
            }
        } Leave{Ledger, Record};

        // Read last, just before the callback ends: once true, it stays true
        // for this item, so the pool must then drop the result.
        auto NoteCancelled = [&] {
            if (Thread->Cancelled()) Record.SawCancelled.store(1);
        };
        auto MakeResult = [&] { Results = new TResult(Ledger, ID); };
        auto Throw = [&] {
            NoteCancelled();
            Record.Thrown.fetch_add(1);
            Ledger.Thrown.fetch_add(1);
            throw TItemFailed(ID);
        };
        auto QueueFollowUps = [&] {
            if (Record.Depth.load() >= MaxDepth) return;
            const auto Count = 1 + static_cast<std::int32_t>(test::Mix(Seed, ID, 2) % 3);
            for (std::int32_t I = 0; I < Count; ++I) {
                const std::int32_t Child = Ledger.NextID();
                if (Child < 0) return;
                TRecord& ChildRecord = Ledger[Child];
                ChildRecord.Depth.store(Record.Depth.load() + 1);
                ChildRecord.QueuedAfterCancels.store(Ledger.CancelsEnded.load());
                // Marked queued first: once queued, another worker may take
                // it, or the owner withdraw it, at once.
                ChildRecord.Queued.store(1);
                auto* Item = new TWork(Ledger, Child);
                if (Thread->AddWork(Item)) {
                    Ledger.FollowUps.fetch_add(1);
                    continue;
                }
                ChildRecord.Queued.store(0);
                ChildRecord.Refused.store(1);
                if (!Thread->Cancelled()) Record.RefusedInTime.store(1);
                delete Item;
            }
        };

        switch (Choose(Seed, ID)) {
            case TChoice::Plain: MakeResult(); break;
            case TChoice::NoResult: break;
            case TChoice::Message:
                Thread->SendMessage(std::make_unique<TNote>(Ledger, ID));
                MakeResult();
                break;
            case TChoice::ThrowBefore: Throw(); break;
            case TChoice::ThrowAfter:
                MakeResult();
                Throw();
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
                // Stands in for a long computation that reads Cancelled() to
                // give up early; bounded, so it ends whether or not anyone
                // cancels it.
                const auto Until = Clock::now() + LongWork;
                while (Clock::now() < Until && !Thread->Cancelled()) {
                }
                MakeResult();
                break;
            }
        }
        NoteCancelled();
    });

    // On the owner's thread, inside the drains.
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Results) {
        const std::int32_t ID = static_cast<const TResult&>(*Results).ID;
        TRecord& Record = Ledger[ID];
        if (Record.ResultHanded.fetch_add(1) != 0) Fail("a result was handed out twice", ID);
        if (Record.SawCancelled.load() != 0)
            Fail("the result of an item whose worker saw Cancelled() was handed out", ID);
        if (Record.Thrown.load() != 0 && Record.ErrorsHandled.load() == 0)
            Fail("a result came before its item's error", ID);
    });
    Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr& Error, TObject*& Data) {
        std::int32_t ID = -1;
        try {
            std::rethrow_exception(Error);
        } catch (const TItemFailed& Failed) {
            ID = Failed.ID;
        } catch (...) {
            Fail("the error handler was given an exception no callback threw");
            return;
        }
        TRecord& Record = Ledger[ID];
        if (Record.ErrorsHandled.fetch_add(1) != 0) Fail("an error was handed out twice", ID);
        if (Record.Thrown.load() != 1) Fail("an error was handed out that was never thrown", ID);
        if (Data == nullptr || static_cast<const TWork&>(*Data).ID != ID) {
            Fail("an error came without its own item", ID);
            return;
        }
        // Now and then the handler keeps the item, as it may.
        if (test::Mix(Seed, ID, 3) % 4 == 0) {
            KeptByOwner.push_back(Data);
            Data = nullptr;
        }
    });
    Pool->SetThreadMessage([&](TObject*, TObject*& Message) {
        const std::int32_t ID = static_cast<const TNote&>(*Message).ID;
        if (Ledger[ID].MessageHanded.fetch_add(1) != 0) Fail("a message was handed out twice", ID);
    });

    std::int64_t CancelsBegun = 0;     // CancelAll calls begun; owner's thread only
    std::int64_t Withdrawn = 0;        // items Withdraw removed
    std::int64_t CancelledQueued = 0;  // items CancelAll removed
    std::int32_t Swept = 0;            // the records checked whole so far
    std::int32_t QuietPoints = 0;      // drains after which WorkFinished() was true

    auto AddBurst = [&] {
        const auto Burst = 1 + static_cast<std::int32_t>(Random() % 24);
        for (std::int32_t I = 0; I < Burst; ++I) {
            const std::int32_t ID = Ledger.NextID();
            if (ID < 0) return;
            Ledger[ID].QueuedAfterCancels.store(Ledger.CancelsEnded.load());
            Ledger[ID].Queued.store(1);
            if (!Pool->AddWork(std::make_unique<TWork>(Ledger, ID))) Fail("AddWork refused an item", ID);
        }
    };

    // Withdraws the queued items whose ID falls in one residue class, or only
    // follow-up items: the pool must remove exactly the ones picked, free
    // each (AutoFreeData) and hand none of them to a worker.
    auto WithdrawSome = [&] {
        const auto Modulus = 2 + static_cast<std::int32_t>(Random() % 6);
        const auto Residue = static_cast<std::int32_t>(Random() % static_cast<std::uint64_t>(Modulus));
        const bool FollowUpsOnly = Random() % 2 == 0;
        std::vector<std::int32_t> Picked;
        const std::int64_t RemovedBefore = Ledger.RemovedFromQueue.load();
        const std::int32_t Removed = Pool->Withdraw([&](const TObject& Data) {
            const std::int32_t ID = static_cast<const TWork&>(Data).ID;
            const bool Pick = ID % Modulus == Residue && (!FollowUpsOnly || Ledger[ID].Depth.load() > 0);
            if (Pick) {
                Ledger[ID].Picked.fetch_add(1);
                Picked.push_back(ID);
            }
            return Pick;
        });
        Withdrawn += Removed;
        if (Removed != static_cast<std::int32_t>(Picked.size()))
            Fail("Withdraw's count is not the number of items its predicate picked");
        if (Ledger.RemovedFromQueue.load() - RemovedBefore != Removed)
            Fail("Withdraw freed other than the items it removed");
        for (const std::int32_t ID : Picked) {
            if (Ledger[ID].Picked.load() != 1) Fail("Withdraw showed an item it had removed before", ID);
            if (Ledger[ID].Freed.load() != 1 || Ledger[ID].Handed.load() != 0)
                Fail("a withdrawn item was not freed once, untouched by the workers", ID);
        }
    };

    auto CancelEverything = [&] {
        ++CancelsBegun;
        const std::int64_t RemovedBefore = Ledger.RemovedFromQueue.load();
        const std::int32_t Removed = Pool->CancelAll();
        Ledger.CancelsEnded.fetch_add(1);
        CancelledQueued += Removed;
        if (Ledger.RemovedFromQueue.load() - RemovedBefore != Removed)
            Fail("CancelAll's count is not the number of queued items it freed");
    };

    // Checks every record issued since the last sweep: WorkFinished() is
    // true after a drain, so each of them is settled for good.
    auto Sweep = [&] {
        auto Wrong = [&](const char* What, std::int32_t ID) {
            Fail(std::string("with WorkFinished() true: ") + What, ID);
        };
        const std::int32_t Upto = Ledger.Used();
        for (std::int32_t ID = Swept; ID < Upto && !Broken; ++ID) {
            const TRecord& Record = Ledger[ID];
            const std::int32_t Handed = Record.Handed.load();
            const std::int32_t Removed = Record.Removed.load();
            if (Record.Refused.load() != 0) {
                if (Handed + Removed != 0) Wrong("a refused follow-up item was queued after all", ID);
                continue;
            }
            if (Handed + Removed != 1) {
                Wrong(Handed > 1    ? "an item was handed to workers more than once"
                      : Removed > 0 ? "an item was both handed to a worker and removed from the queue"
                                    : "an item was neither handed to a worker nor removed from the queue",
                      ID);
                continue;
            }
            if (Record.Exited.load() != Handed) Wrong("a worker callback had not returned", ID);
            if (Record.Thrown.load() != Record.ErrorsHandled.load())
                Wrong("an error thrown by a worker callback had not reached the error handler", ID);
            if (Record.RefusedInTime.load() != 0)
                Wrong("AddWork refused follow-up work of an item not cancelled", ID);
            // A CancelAll that may have cancelled the item is one that began
            // after the item was queued (the one in progress then included).
            const bool MayBeCancelled = CancelsBegun > Record.QueuedAfterCancels.load();
            if (Record.SawCancelled.load() != 0 && !MayBeCancelled)
                Wrong("a worker saw Cancelled() for an item queued after the last CancelAll", ID);
            if (Record.ResultMade.load() != 0 && Record.ResultHanded.load() == 0 && !MayBeCancelled)
                Wrong("a result was lost: its item was queued after the last CancelAll", ID);
        }
        Swept = Upto;
    };

    // After every drain. Whenever WorkFinished() is true the pool is quiet:
    // nothing queued and no callback running, every marker counted, so
    // every error and result has been handed out. Statistics() then agrees
    // with the records, except Running, which a worker clears only after it
    // has queued its item's report: it must come to zero by itself.
    auto Checkpoint = [&] {
        if (Pool->WorkLeft() < 0) Fail("WorkLeft() fell below zero");
        if (!Pool->WorkFinished()) return;
        ++QuietPoints;
        const TVelmoraStatistics Stats = Pool->Statistics();
        if (Stats.Queued != 0) Fail("WorkFinished() with work still queued");
        if (Ledger.InCallback.load() != 0) Fail("WorkFinished() while a worker callback was running");
        if (Stats.Errors != static_cast<std::uint64_t>(Ledger.Thrown.load()))
            Fail("Statistics().Errors is not the number of errors thrown");
        if (Stats.Cancelled != static_cast<std::uint64_t>(Withdrawn + CancelledQueued))
            Fail("Statistics().Cancelled is not the number of items withdrawn or cancelled");
        Sweep();
        const test::TDeadline GiveUp;
        while (Pool->Statistics().Running != 0) {
            if (GiveUp.Passed()) {
                Fail("Statistics().Running stayed above zero with nothing to do");
                break;
            }
            std::this_thread::yield();
        }
    };

    auto FullDrain = [&] {
        Pool->CheckIncomingMessages();
        Pool->CheckIncomingResults();
        Checkpoint();
    };
    auto BoundedDrain = [&] {
        const auto MaxItems = static_cast<std::int32_t>(Random() % 9);  // 0 included
        const std::chrono::microseconds Budget(Random() % 200);
        Pool->CheckIncomingMessages(MaxItems, Budget);
        Pool->CheckIncomingResults(MaxItems, Budget);
        Checkpoint();
    };
    // Drains until the pool is quiet; the run's one way to reach a sweep
    // while work keeps coming.
    auto Settle = [&] {
        const test::TDeadline GiveUp;
        while (!Pool->WorkFinished()) {
            if (GiveUp.Passed()) {
                Fail("the work did not finish");
                return;
            }
            Pool->WaitForIncoming(std::chrono::milliseconds(5));
            if (Random() % 2 == 0)
                FullDrain();
            else
                BoundedDrain();
        }
        Checkpoint();
    };

    Pool->Start();
    const auto Deadline = Clock::now() + std::chrono::duration<double>(Seconds);
    std::int32_t Operations = 0;
    while (Clock::now() < Deadline && !Ledger.NearlyFull() && !Broken) {
        ++Operations;
        switch (Random() % 16) {
            case 0:
            case 1:
            case 2:
            case 3: AddBurst(); break;
            case 4:
            case 5: WithdrawSome(); break;
            case 6: CancelEverything(); break;
            case 7:
            case 8: FullDrain(); break;
            case 9:
            case 10:
            case 11: BoundedDrain(); break;
            case 12:
                if (Pool->WaitForIncoming(std::chrono::milliseconds(2)) == wrArrived) BoundedDrain();
                break;
            case 13: Settle(); break;
            default: break;  // the workers get ahead
        }
    }

    Settle();
    // Whatever went wrong, nothing may stay behind: stop the workers and
    // hand out what they left, then look at the pool once more.
    Pool->Stop();
    Pool->CheckIncomingMessages();
    Pool->CheckIncomingResults();
    Checkpoint();
    EXPECT_TRUE(Pool->WorkFinished()) << "seed " << Seed;
    EXPECT_EQ(Pool->WorkLeft(), 0) << "seed " << Seed;
    EXPECT_EQ(Pool->MessageQueue.Count(), 0);
    EXPECT_EQ(Pool->ResultMessageQueue.Count(), 0);
    Pool.reset();
    for (TObject* Item : KeptByOwner) delete Item;

    // Everything settled and gone: each object was freed exactly once.
    for (std::int32_t ID = 0; ID < Ledger.Used() && !Broken; ++ID) {
        const TRecord& Record = Ledger[ID];
        if (Record.Queued.load() + Record.Refused.load() != 0 && Record.Freed.load() != 1)
            Fail("a work item was not freed exactly once", ID);
        if (Record.ResultFreed.load() != Record.ResultMade.load())
            Fail("a result was not freed exactly once", ID);
        if (Record.MessageHanded.load() != Record.MessageSent.load())
            Fail("a message was not handed out exactly once", ID);
        if (Record.MessageFreed.load() != Record.MessageSent.load())
            Fail("a message was not freed exactly once", ID);
    }

    std::printf(
        "control soak: %d operations, %d quiet points, %d items (%lld follow-ups), %lld withdrawn, "
        "%lld cancelled while queued, %lld cancel calls, %lld errors\n",
        Operations, QuietPoints, Ledger.Used(), static_cast<long long>(Ledger.FollowUps.load()),
        static_cast<long long>(Withdrawn), static_cast<long long>(CancelledQueued),
        static_cast<long long>(CancelsBegun), static_cast<long long>(Ledger.Thrown.load()));
}

}  // namespace
}  // namespace velmora
