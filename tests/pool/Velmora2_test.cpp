// The pool component: its states, its counter, its drains and its decisions
// on the points where the obvious reading would lose or leak work.
#include <velmora/pool/Velmora2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <velmora/platform/ProcessorCount.h>
#include "DrainKinds.h"
#include "PoolFixture.h"
#ifndef _WIN32
#include "PosixPrivilege.h"
#endif

namespace velmora {
namespace {

using test::IDOf;
using test::TCounted;
using test::TGate;
using test::WaitUntil;

using PoolComponent = test::PoolTest;

TEST_F(PoolComponent, NewPoolIsStoppedWithNothingToDo) {
    TVelmora2 Fresh;
    EXPECT_FALSE(Fresh.Active());
    EXPECT_EQ(Fresh.WorkLeft(), 0);
    EXPECT_TRUE(Fresh.WorkFinished());
    EXPECT_EQ(Fresh.ThreadCount(), tcAutomatic);
    EXPECT_EQ(Fresh.ThreadCountManual(), 4);
    EXPECT_EQ(Fresh.ThreadPriority, tpNormal);
    EXPECT_TRUE(Fresh.AutoFreeData() && Fresh.AutoFreeResults() && Fresh.AutoFreeMessages() &&
                Fresh.AutoFreeParameters() && Fresh.ReportProgress());
    EXPECT_EQ(Fresh.Parameters, nullptr);
}

TEST_F(PoolComponent, AutomaticCountStartsOneWorkerPerProcessor) {
    std::mutex Lock;
    std::set<TVelmoraThread*> Started;
    Pool->SetThreadCount(tcAutomatic);
    Pool->SetThreadStartCallback([&](TVelmoraThread* Thread, TObject*) {
        std::lock_guard Guard(Lock);
        Started.insert(Thread);
    });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard Guard(Lock);
        return Started.size() == static_cast<std::size_t>(CPUCount());
    }));
    Pool->Stop();
}

TEST_F(PoolComponent, WorkAddedBeforeStartIsDoneAfterIt) {
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    RecordHandledIDs();
    for (int ID = 0; ID < 10; ++ID) ASSERT_TRUE(Pool->AddWork(new TCounted(ID)));
    EXPECT_EQ(Pool->WorkLeft(), 10);
    EXPECT_FALSE(Pool->WorkFinished());

    Pool->Start();
    EXPECT_TRUE(Pool->Active());
    ASSERT_TRUE(DrainUntil([&] { return ResultIDs.size() == 10; }));
    EXPECT_EQ(Pool->WorkLeft(), 0);
    EXPECT_TRUE(Pool->WorkFinished());
    std::sort(ResultIDs.begin(), ResultIDs.end());
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    Pool->Stop();
    EXPECT_FALSE(Pool->Active());
}

// The marker travels ahead of its result, so the owner already counts the
// item done when the result reaches the handler.
TEST_F(PoolComponent, ItemIsCountedDoneWhenItsResultIsHandled) {
    Pool->SetThreadWorkerCallback(
        [](TVelmoraThread*, TObject*, TObject*&, TObject*& Results) { Results = new TCounted; });
    bool FinishedInHandler = false;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*&) { FinishedInHandler = Pool->WorkFinished(); });
    Pool->AddWork(new TCounted);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return FinishedInHandler; }));
}

// Marker and result travel together, so every drain that counts an item done
// has handed out its result too: after any drain, the results handled match
// the items counted done, and a loop may stop draining once the work is
// finished. The owner drains without pause to catch any gap between the two.
TEST_F(PoolComponent, EveryItemCountedDoneHasHadItsResultHandled) {
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    std::size_t Handled = 0;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*&) { ++Handled; });
    constexpr int Items = 20000;
    for (int ID = 0; ID < Items; ++ID) Pool->AddWork(new TCounted(ID));
    Pool->Start();
    const test::TDeadline GiveUp(std::chrono::seconds(60));
    while (!Pool->WorkFinished() && !GiveUp.Passed()) {
        Pool->CheckIncomingResults();
        ASSERT_EQ(Handled, static_cast<std::size_t>(Items - Pool->WorkLeft()));
    }
    EXPECT_TRUE(Pool->WorkFinished());
}

// --- The drains, fed directly through the public queues ---------------------

// Each drain is run through the same table: messages and results behave
// alike; markers are counted and freed whatever the flags say.
struct DrainRow {
    const char* Name;
    bool HandlerSet;
    bool HandlerKeeps;  // sets its argument to null
    bool AutoFree;
    bool Freed;
};
void PrintTo(const DrainRow& Row, std::ostream* Out) { *Out << Row.Name; }

class Drain : public test::BasicDrainTest<std::tuple<test::DrainKind, DrainRow>> {};

TEST_P(Drain, FreesWhatTheFlagAndTheHandlerSay) {
    const DrainRow& Row = std::get<1>(GetParam());
    std::vector<TObject*> Handed;
    SetAutoFree(Row.AutoFree);
    if (Row.HandlerSet) {
        SetHandler([&](TObject*, TObject*& Obj) {
            Handed.push_back(Obj);
            if (Row.HandlerKeeps) Obj = nullptr;
        });
    }
    auto* First = new TCounted(1);
    auto* Second = new TCounted(2);
    Queue().Add(First);
    Queue().Add(nullptr);  // skipped
    Queue().Add(Second);
    RunDrain();

    EXPECT_EQ(Queue().Count(), 0);
    EXPECT_EQ(Handed, (Row.HandlerSet ? std::vector<TObject*>{First, Second} : std::vector<TObject*>{}));
    EXPECT_EQ(Alive(), Row.Freed ? 0 : 2);
    if (!Row.Freed) {
        delete First;
        delete Second;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, Drain,
    testing::Combine(test::EachDrain,
                     testing::Values(
                         // Name                 Handler Keeps  AutoFree Freed
                         DrainRow{"NoHandler",     false,  false, true,    true},
                         DrainRow{"NoHandlerKeep", false,  false, false,   false},
                         DrainRow{"Handler",       true,   false, true,    true},
                         DrainRow{"HandlerNoFree", true,   false, false,   false},
                         DrainRow{"HandlerKeeps",  true,   true,  true,    false})),
    [](const auto& Info) {
        return std::string(std::get<0>(Info.param).Name) + std::get<1>(Info.param).Name;
    });
// clang-format on

class DrainHandler : public test::DrainTest {};

// A handler that throws ends the drain at once: its object is not freed and
// the rest waits for the next call.
TEST_P(DrainHandler, ThatThrowsEndsTheDrainAndLeavesTheRestQueued) {
    TObject* Thrown = nullptr;
    std::vector<std::int32_t> Seen;
    SetHandler([&](TObject*, TObject*& Obj) {
        Seen.push_back(IDOf(Obj));
        if (Seen.size() == 2) {
            Thrown = Obj;
            throw std::runtime_error("handler");
        }
    });
    for (int ID = 1; ID <= 3; ++ID) Queue().Add(new TCounted(ID));

    EXPECT_THROW(RunDrain(), std::runtime_error);
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(Queue().Count(), 1);
    EXPECT_EQ(Alive(), 2);  // the one handed to the throwing handler, and the queued one

    RunDrain();
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(Alive(), 1);
    delete Thrown;
}

TEST_P(DrainHandler, ThatTurnsAutoFreeOffKeepsTheFollowingItemsToo) {
    std::vector<TObject*> Handed;
    SetHandler([&](TObject*, TObject*& Obj) {
        Handed.push_back(Obj);
        SetAutoFree(false);
    });
    Queue().Add(new TCounted);
    Queue().Add(new TCounted);
    RunDrain();
    EXPECT_EQ(Alive(), 2);
    for (TObject* Obj : Handed) delete Obj;
}

INSTANTIATE_TEST_SUITE_P(BothDrains, DrainHandler, test::EachDrain, test::DrainName);

TEST_F(PoolComponent, ResultDrainCountsAndFreesMarkersWhateverTheFlags) {
    Pool->SetAutoFreeResults(false);
    std::vector<TObject*> Handed;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Obj) { Handed.push_back(Obj); });
    Pool->AddWork(new TCounted);  // no worker: stays queued, freed with the pool
    Pool->AddWork(new TCounted);
    Pool->ResultMessageQueue.Add(new TProgress);
    Pool->ResultMessageQueue.Add(new TCounted);
    Pool->CheckIncomingResults();
    EXPECT_EQ(Pool->WorkLeft(), 1);
    EXPECT_EQ(Handed.size(), 1u);  // the marker was never shown
    for (TObject* Obj : Handed) delete Obj;
}

// --- Starting and stopping ---------------------------------------------------

TEST_F(PoolComponent, ManualCountOfZeroStartsNothing) {
    Pool->SetThreadCountManual(0);
    Pool->AddWork(new TCounted);
    Pool->Start();
    EXPECT_FALSE(Pool->Active());
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 1);
}

TEST_F(PoolComponent, NegativeManualCountThrowsAndChangesNothing) {
    Pool->SetThreadCountManual(-1);
    EXPECT_THROW(Pool->Start(), std::out_of_range);
    EXPECT_FALSE(Pool->Active());
    Pool->Stop();  // still fine
}

TEST_F(PoolComponent, StopOnAStoppedPoolDoesNothing) {
    Pool->Stop();
    EXPECT_FALSE(Pool->Active());
}

// A second Start must not replace the running workers: they would go on
// with nobody left to stop them.
TEST_F(PoolComponent, StartOnARunningPoolDoesNothing) {
    Pool->SetThreadCountManual(2);
    std::mutex Lock;
    std::set<TVelmoraThread*> Started;
    std::atomic<int> Finished{0};
    Pool->SetThreadStartCallback([&](TVelmoraThread* Thread, TObject*) {
        std::lock_guard Guard(Lock);
        Started.insert(Thread);
    });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject*) { ++Finished; });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard Guard(Lock);
        return Started.size() == 2;
    }));
    Pool->Start();
    EXPECT_TRUE(Pool->Active());
    Pool->Stop();
    EXPECT_EQ(Finished, 2);
    EXPECT_EQ(Started.size(), 2u);
}

// Every worker either ran and ended properly, or was stopped before it ran
// and called neither callback; nothing is lost either way.
TEST_F(PoolComponent, StopRightAfterStart) {
    Pool->SetThreadCountManual(4);
    std::atomic<int> Started{0}, Finished{0};
    Pool->SetThreadStartCallback([&](TVelmoraThread*, TObject*) { ++Started; });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject*) { ++Finished; });
    for (int I = 0; I < 50; ++I) Pool->AddWork(new TCounted(I));
    Pool->Start();
    Pool->Stop();
    EXPECT_FALSE(Pool->Active());
    EXPECT_EQ(Started, Finished);
    // Each item is either still queued or answered by its marker.
    Pool->CheckIncomingResults();
    EXPECT_EQ(Pool->WorkLeft(), Pool->WorkMessageQueue.Count());
}

TEST_F(PoolComponent, WorkerCallbackThatThrowsDoesNotStopTheWork) {
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        if (static_cast<TCounted*>(Data)->ID == 0) throw std::runtime_error("worker");
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    RecordHandledIDs();
    for (int ID = 0; ID < 3; ++ID) Pool->AddWork(new TCounted(ID));
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{1, 2}));
}

// --- The counter ------------------------------------------------------------

TEST_F(PoolComponent, NullWorkIsRefusedAndNotCounted) {
    EXPECT_FALSE(Pool->AddWork(nullptr));
    EXPECT_EQ(Pool->WorkLeft(), 0);
    EXPECT_TRUE(Pool->WorkFinished());
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
}

TEST_F(PoolComponent, WithoutProgressTheCounterOnlyRisesUntilClear) {
    Pool->SetReportProgress(false);
    for (int I = 0; I < 3; ++I) Pool->AddWork(new TCounted);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->WorkMessageQueue.Count() == 0; }));
    Pool->Stop();
    Pool->CheckIncomingResults();
    EXPECT_EQ(Pool->WorkLeft(), 3);
    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 0);
    EXPECT_TRUE(Pool->WorkFinished());
}

// Clear removes queued work and undrained markers from the count, but items
// that workers are busy with stay counted until their markers arrive: the
// counter never reads below zero and ends at exactly zero.
TEST_F(PoolComponent, ClearKeepsCountingTheItemsInProgress) {
    Pool->SetThreadCountManual(2);
    TGate Release;
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*&, TObject*&) { Release.Wait(); });
    for (int I = 0; I < 5; ++I) Pool->AddWork(new TCounted(I));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 2; }));
    Pool->MessageQueue.Add(new TCounted);

    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 2);
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
    EXPECT_EQ(Pool->MessageQueue.Count(), 0);

    Release.Open();
    std::intptr_t Lowest = Pool->WorkLeft();
    ASSERT_TRUE(DrainUntil([&] {
        Lowest = std::min(Lowest, Pool->WorkLeft());
        return Pool->WorkFinished();
    }));
    EXPECT_EQ(Lowest, 0);
    EXPECT_EQ(Pool->WorkLeft(), 0);
}

TEST_F(PoolComponent, ClearRemovesUndrainedMarkersFromTheCount) {
    for (int I = 0; I < 3; ++I) Pool->AddWork(new TCounted(I));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 3; }));
    Pool->AddWork(new TCounted(3));  // may be queued or already taken: both settle
    Pool->Clear();
    Pool->Stop();
    Pool->CheckIncomingResults();
    EXPECT_EQ(Pool->WorkLeft(), 0);
    EXPECT_TRUE(Pool->WorkFinished());
}

// --- Destruction ------------------------------------------------------------

// Destroying a busy pool waits for the items in progress and frees what the
// workers queue while it waits: messages, markers and work alike.
TEST_F(PoolComponent, DestroyingABusyPoolWaitsAndLeaksNothing) {
    Pool->SetThreadCountManual(2);
    TGate Entered;
    std::atomic<int> InCallback{0};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*& Results) {
        if (++InCallback == 2) Entered.Open();
        WaitUntil([&] { return Thread->Terminated(); });
        Thread->SendMessage(new TCounted);
        Results = new TCounted;
    });
    for (int I = 0; I < 6; ++I) Pool->AddWork(new TCounted(I));
    Pool->Start();
    ASSERT_TRUE(Entered.Wait());
    Pool.reset();
    EXPECT_EQ(Alive(), 0);
}

class PoolParameters : public test::PoolTest, public testing::WithParamInterface<bool> {};

TEST_P(PoolParameters, AreFreedWithThePoolOnlyWhenItOwnsThem) {
    const bool Owned = GetParam();
    auto* Parameters = new TCounted;
    Pool->Parameters = Parameters;
    Pool->SetAutoFreeParameters(Owned);
    Pool.reset();
    EXPECT_EQ(Alive(), Owned ? 0 : 1);
    if (!Owned) delete Parameters;
}

INSTANTIATE_TEST_SUITE_P(AutoFreeParameters, PoolParameters, testing::Bool());

#ifndef _WIN32
// Runs in a child process without the privilege to raise priorities: Start
// fails on its first worker, leaving a null element that Stop must skip.
[[noreturn]] void StartRaisedPoolWithoutPrivilege() {
    if (!test::DropPrivilegeToRaisePriorities()) std::_Exit(3);
    {
        TVelmora2 Raised;
        Raised.ThreadPriority = tpHighest;
        Raised.SetThreadCount(tcManual);
        Raised.SetThreadCountManual(2);
        try {
            Raised.Start();
            std::_Exit(1);
        } catch (const std::system_error&) {
        }
        Raised.Stop();
        if (Raised.Active()) std::_Exit(2);
        Raised.ThreadPriority = tpNormal;  // the pool can be started again
        Raised.Start();
        if (!Raised.Active()) std::_Exit(4);
    }
    std::_Exit(0);
}

TEST(PoolDeathTest, StopSkipsTheWorkersAFailedStartLeftOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartRaisedPoolWithoutPrivilege(), testing::ExitedWithCode(0), "");
}

#else
TEST(PoolDeathTest, StopSkipsTheWorkersAFailedStartLeftOut) {
    GTEST_SKIP()
        << "Linux only: Windows refuses no thread priority, so a start cannot be made to fail part way";
}
#endif

}  // namespace
}  // namespace velmora
