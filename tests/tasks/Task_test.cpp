// Typed tasks: every task settles exactly once, on the owner's thread and
// inside a drain, with its value, its exception or "cancelled", whatever ends
// it; or, when its pool or its group's handle goes first, is destroyed
// unsettled, with everything it held.
#include <velmora/tasks/Task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TaskFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

// A move-only value that is counted, so the leak check sees it.
using TValue = std::unique_ptr<TCounted>;

class Tasks : public TaskTest {
protected:
    // A continuation that records how each task ended, checking where it runs.
    auto Record(std::int32_t ID) {
        return [this, ID](TOutcome<TValue> Outcome) {
            ExpectOnTheOwnerInADrain(ID);
            Ends.push_back({ID,
                            Outcome.HasValue() ? 'v'
                            : Outcome.Failed() ? 'e'
                                               : 'c',
                            Outcome.HasValue() ? Outcome.Get()->ID : -1});
        };
    }

    struct TEnd {
        std::int32_t ID;
        char How;  // v(alue), e(rror), c(ancelled)
        std::int32_t Value;
        bool operator==(const TEnd&) const = default;
    };

    std::vector<TEnd> Ends;
};

TEST_F(Tasks, ValuesAndErrorsReachTheContinuationOnTheOwnersThread) {
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*&, TObject*&) {
        ADD_FAILURE() << "the worker callback was given a task";
    });
    Pool->SetThreadErrorCallback([](TObject*, const std::exception_ptr&, TObject*&) {
        ADD_FAILURE() << "the error handler was given a task's exception";
    });
    Pool->SetThreadCountManual(2);
    constexpr std::int32_t Count = 200;
    for (std::int32_t ID = 0; ID < Count; ++ID) {
        Submit(
            *Pool,
            [ID](TTaskContext&) -> TValue {
                if (ID % 7 == 3) throw std::runtime_error("task " + std::to_string(ID));
                return std::make_unique<TCounted>(ID * 2);
            },
            Record(ID));
    }
    EXPECT_EQ(Pool->WorkLeft(), Count);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Ends.size() == Count; }));
    EXPECT_TRUE(Pool->WorkFinished());
    std::vector<bool> Seen(Count, false);
    for (const TEnd& End : Ends) {
        EXPECT_FALSE(Seen[End.ID]) << "task " << End.ID << " settled twice";
        Seen[End.ID] = true;
        if (End.ID % 7 == 3)
            EXPECT_EQ(End.How, 'e') << End.ID;
        else
            EXPECT_EQ(End, (TEnd{End.ID, 'v', End.ID * 2}));
    }
    EXPECT_EQ(Pool->Statistics().Errors, static_cast<std::uint64_t>(Count / 7 + (Count % 7 > 3 ? 1 : 0)));
}

TEST_F(Tasks, AnErrorIsRethrownByGetAndCancelledIsNoValue) {
    std::exception_ptr Error;
    Submit(
        *Pool, [] { throw std::invalid_argument("bad input"); },
        [&](TOutcome<void> Outcome) {
            Error = Outcome.Error();
            EXPECT_THROW(Outcome.Get(), std::invalid_argument);
        });
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Error != nullptr; }));
    const TOutcome<int> Cancelled = TOutcome<int>::Cancel();
    EXPECT_FALSE(Cancelled.HasValue());
    EXPECT_FALSE(Cancelled.Failed());
    EXPECT_THROW(TOutcome<int>(Cancelled).Get(), TTaskCancelled);
}

// Queued tasks removed by each of the owner's calls: cancelled, each once,
// by the next drain and not inside the call.
enum class TRemoval { CancelAll, Withdraw, Clear, GroupCancel };

class TasksRemoved : public Tasks, public testing::WithParamInterface<TRemoval> {};

TEST_P(TasksRemoved, SettleAsCancelledInTheNextDrain) {
    TWorkGroup Group(*Pool);
    bool Finished = false;
    Group.SetOnFinished([&](TWorkGroup&) {
        EXPECT_EQ(Ends.size(), 4U) << "the group finished before its tasks settled";
        Finished = true;
    });
    for (std::int32_t ID = 0; ID < 4; ++ID) {
        auto Work = [ID]() -> TValue { return std::make_unique<TCounted>(ID); };
        if (GetParam() == TRemoval::GroupCancel)
            Submit(Group, Work, Record(ID));
        else
            Submit(*Pool, Work, Record(ID));
    }
    switch (GetParam()) {
        case TRemoval::CancelAll: EXPECT_EQ(Pool->CancelAll(), 4); break;
        case TRemoval::Withdraw: EXPECT_EQ(Pool->Withdraw([](const TObject&) { return true; }), 4); break;
        case TRemoval::Clear: Pool->Clear(); break;
        case TRemoval::GroupCancel: EXPECT_EQ(Group.Cancel(), 4); break;
    }
    EXPECT_TRUE(Ends.empty()) << "settled outside a drain";
    EXPECT_TRUE(Pool->WorkFinished());
    Drain();
    ASSERT_EQ(Ends.size(), 4U);
    for (std::int32_t ID = 0; ID < 4; ++ID) EXPECT_EQ(Ends[ID], (TEnd{ID, 'c', -1}));
    EXPECT_EQ(Finished, GetParam() == TRemoval::GroupCancel);
    Drain();
    EXPECT_EQ(Ends.size(), 4U);
}

std::string RemovalName(const testing::TestParamInfo<TRemoval>& Row) {
    switch (Row.param) {
        case TRemoval::CancelAll: return "CancelAll";
        case TRemoval::Withdraw: return "Withdraw";
        case TRemoval::Clear: return "Clear";
        case TRemoval::GroupCancel: return "GroupCancel";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Rows, TasksRemoved,
                         testing::Values(TRemoval::CancelAll, TRemoval::Withdraw, TRemoval::Clear,
                                         TRemoval::GroupCancel),
                         RemovalName);

// A task running when the cancel comes settles as cancelled once it ends;
// the value it made is destroyed unseen.
TEST_F(Tasks, ARunningTaskCancelledSettlesAsCancelled) {
    TGate Release;
    TWorkGroup Group(*Pool);
    Submit(
        *Pool, [&]() -> TValue { return Release.Wait() ? std::make_unique<TCounted>(1) : nullptr; },
        Record(1));
    Submit(
        Group, [&]() -> TValue { return Release.Wait() ? std::make_unique<TCounted>(2) : nullptr; },
        Record(2));
    Pool->SetThreadCountManual(2);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 2; }));
    Pool->CancelAll();
    Group.Cancel();
    Release.Open();
    ASSERT_TRUE(DrainUntil([&] { return Ends.size() == 2; }));
    for (const TEnd& End : Ends) EXPECT_EQ(End.How, 'c') << End.ID;
}

// Whatever the task held (its work's captures, its value, its
// continuation's captures) is freed when it is destroyed unsettled.
TEST_F(Tasks, APoolDestroyedFirstSettlesNothingAndFreesEverything) {
    TGate Release;
    bool Called = false;
    Pool->SetThreadCountManual(1);
    for (std::int32_t ID = 0; ID < 3; ++ID) {
        Submit(
            *Pool,
            [&Release, Held = std::make_shared<TCounted>(ID)]() -> TValue {
                Release.Wait();
                return std::make_unique<TCounted>(Held->ID);
            },
            [&Called, Held = std::make_shared<TCounted>(ID)](TOutcome<TValue>) { Called = true; });
    }
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 1; }));
    std::thread Opener([&] { Release.Open(); });
    Pool.reset();  // one running, two queued
    Opener.join();
    EXPECT_FALSE(Called);
}

TEST_F(Tasks, AGroupWhoseHandleGoesSettlesNoTaskOfIt) {
    bool Called = false;
    auto Group = std::make_unique<TWorkGroup>(*Pool);
    for (std::int32_t ID = 0; ID < 3; ++ID)
        Submit(
            *Group, [ID]() -> TValue { return std::make_unique<TCounted>(ID); },
            [&Called](TOutcome<TValue>) { Called = true; });
    Pool->Start();
    Group.reset();
    Pool->WaitUntilFinished(DefaultDeadline);
    Drain();
    EXPECT_FALSE(Called);
    EXPECT_TRUE(Pool->WorkFinished());
}

// A group finishes after the continuation of its last task, which may add
// to it; and a cancel that removes a group's last tasks leaves it unfinished
// until the drain that settles them.
TEST_F(Tasks, AGroupFinishesAfterTheContinuationsOfItsTasks) {
    TWorkGroup Group(*Pool);
    std::int32_t Finished = 0;
    Group.SetOnFinished([&](TWorkGroup&) { ++Finished; });
    std::vector<std::int32_t> Chain;
    std::function<void(std::int32_t)> Next = [&](std::int32_t Step) {
        Submit(
            Group, [Step] { return Step; },
            [&](TOutcome<std::int32_t> Outcome) {
                EXPECT_FALSE(Group.Finished()) << "finished before the continuation of its last task";
                Chain.push_back(Outcome.Get());
                if (Chain.size() < 3) Next(Outcome.Get() + 1);  // adds to the group from its continuation
            });
    };
    Next(1);
    Pool->Start();
    ASSERT_TRUE(Group.WaitUntilFinished(DefaultDeadline));
    EXPECT_EQ(Chain, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(Finished, 1);
    Pool->Stop();

    TWorkGroup Cancelled(*Pool);
    bool Called = false;
    Submit(
        Cancelled, [] {}, [&](TOutcome<void>) { Called = true; });
    Cancelled.Cancel();
    EXPECT_FALSE(Cancelled.Finished()) << "finished before its task settled";
    Drain();
    EXPECT_TRUE(Called);
    EXPECT_TRUE(Cancelled.Finished());
    EXPECT_EQ(Cancelled.Counts().Cancelled, 1U);
}

// Tasks removed by CancelAll wait for the next drain to settle; if their
// group's handle goes first, they are freed unsettled, with what they hold.
TEST_F(Tasks, RemovedTasksOfAGroupClosedBeforeTheDrainAreFreedUnsettled) {
    bool Called = false;
    auto Group = std::make_unique<TWorkGroup>(*Pool);
    for (std::int32_t ID = 0; ID < 3; ++ID)
        Submit(
            *Group, [Held = std::make_shared<TCounted>(ID)] { return Held->ID; },
            [&Called, Held = std::make_shared<TCounted>(ID)](TOutcome<std::int32_t>) { Called = true; });
    EXPECT_EQ(Pool->CancelAll(), 3);
    Group.reset();
    Drain();
    EXPECT_FALSE(Called);
    EXPECT_EQ(Alive(), 0);
}

// The last task of a group whose handle went while it ran: Clear removes
// its report, and the next drain frees the task unsettled (not Clear, which
// removes under the queue's lock) and settles the group's last item, which
// lets the group's state go.
TEST_F(Tasks, AClearedReportOfAGroupWithoutItsHandleIsFreedUnsettled) {
    TGate Release;
    bool Called = false;
    auto Group = std::make_unique<TWorkGroup>(*Pool);
    Submit(
        *Group, [&Release, Held = std::make_shared<TCounted>(1)] { Release.Wait(); },
        [&Called, Held = std::make_shared<TCounted>(2)](TOutcome<void>) { Called = true; });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 1; }));
    Group.reset();
    Release.Open();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() > 0; }));
    Pool->Clear();
    Drain();
    EXPECT_EQ(Alive(), 0);
    EXPECT_FALSE(Called);
}

// Progress still on its way is handed out as its task settles, before the
// continuation; a progress callback that destroys the pool there leaves the
// continuation uncalled, as for any task whose pool went first.
TEST_F(Tasks, AProgressCallbackThatDestroysThePoolAtTheSettlingLeavesTheContinuationUncalled) {
    bool Called = false;
    bool Destroyed = false;
    Submit(
        *Pool,
        [](TProgressContext<std::int32_t>& Task) {
            Task.Progress(1);
            return std::make_unique<TCounted>(1);
        },
        TProgressTo<std::int32_t>{[&](std::int32_t) {
            Pool.reset();
            Destroyed = true;
        }},
        [&](TOutcome<TValue>) { Called = true; });
    Pool->Start();
    // The result drain alone: the progress waits for the settling.
    ASSERT_TRUE(WaitUntil([&] {
        if (Pool) Pool->CheckIncomingResults();
        return Destroyed;
    }));
    EXPECT_FALSE(Called);
}

// Follow-up tasks join the group of the task that queued them; the group
// finishes once all of them have settled, after their continuations.
TEST_F(Tasks, FollowUpTasksJoinTheGroup) {
    TWorkGroup Group(*Pool);
    std::int32_t Leaves = 0;
    bool Finished = false;
    Group.SetOnFinished([&](TWorkGroup& G) {
        EXPECT_EQ(Leaves, 8);
        EXPECT_EQ(G.Counts().Done, 1U + 2 + 4 + 8);
        Finished = true;
    });
    // A binary tree three levels deep below the root.
    std::function<void(TTaskContext&, std::int32_t)> Split = [&](TTaskContext& Task, std::int32_t Depth) {
        for (int Child = 0; Child < 2; ++Child) {
            const bool Leaf = Depth == 3;
            Task.Submit(
                [&Split, Depth, Leaf](TTaskContext& Sub) {
                    if (!Leaf) Split(Sub, Depth + 1);
                },
                [&Leaves, Leaf](TOutcome<void> Outcome) {
                    Outcome.Get();
                    if (Leaf) ++Leaves;
                });
        }
    };
    Submit(
        Group, [&Split](TTaskContext& Task) { Split(Task, 1); },
        [](TOutcome<void> Outcome) { Outcome.Get(); });
    Pool->SetThreadCountManual(2);
    Pool->Start();
    ASSERT_TRUE(Group.WaitUntilFinished(DefaultDeadline));
    EXPECT_TRUE(Finished);
}

// Progress: in order, all of it before the continuation, none after; with
// Latest, the last value always arrives.
TEST_F(Tasks, ProgressArrivesInOrderBeforeTheContinuation) {
    for (const TProgressDelivery Delivery : {TProgressDelivery::Every, TProgressDelivery::Latest}) {
        std::vector<std::int32_t> Seen;
        bool Settled = false;
        Submit(
            *Pool,
            [](TProgressContext<std::int32_t>& Task) {
                for (std::int32_t Step = 1; Step <= 100; ++Step) Task.Progress(Step);
                return 7;
            },
            TProgressTo<std::int32_t>{[&](std::int32_t Value) {
                                          EXPECT_FALSE(Settled) << "progress after the continuation";
                                          EXPECT_TRUE(InDrain);
                                          Seen.push_back(Value);
                                      },
                                      Delivery},
            [&](TOutcome<std::int32_t> Outcome) {
                EXPECT_EQ(Outcome.Get(), 7);
                Settled = true;
            });
        Pool->Start();
        ASSERT_TRUE(DrainUntil([&] { return Settled; }));
        Drain();
        ASSERT_FALSE(Seen.empty());
        EXPECT_EQ(Seen.back(), 100);
        for (std::size_t I = 1; I < Seen.size(); ++I) EXPECT_LT(Seen[I - 1], Seen[I]);
        if (Delivery == TProgressDelivery::Every) {
            EXPECT_EQ(Seen.size(), 100U);
        }
        Pool->Stop();
    }
}

// Clear frees a progress note on its way; the task's later progress still
// arrives, while it runs, with what that note carried.
TEST_F(Tasks, ProgressGoesOnArrivingAfterAClearDroppedANote) {
    TGate Cleared;
    TGate Finish;
    std::vector<std::int32_t> Seen;
    bool Settled = false;
    Submit(
        *Pool,
        [&](TProgressContext<std::int32_t>& Task) {
            Task.Progress(1);
            Cleared.Wait();
            Task.Progress(2);
            Finish.Wait();
        },
        TProgressTo<std::int32_t>{[&](std::int32_t Value) { Seen.push_back(Value); }},
        [&](TOutcome<void> Outcome) { Settled = Outcome.HasValue(); });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Cleared.Entered() == 1 && Pool->MessageQueue.Count() == 1; }));
    Pool->Clear();
    Cleared.Open();
    ASSERT_TRUE(WaitUntil([&] { return Finish.Entered() == 1; }));
    // Well within the time the task waits at Finish.
    EXPECT_TRUE(WaitUntil(
        [&] {
            Drain();
            return Seen.size() == 2;
        },
        std::chrono::seconds(5)))
        << "progress stopped at the Clear";
    EXPECT_FALSE(Settled);
    Finish.Open();
    ASSERT_TRUE(DrainUntil([&] { return Settled; }));
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{1, 2}));
}

// A progress callback that throws as its task settles (its values handed
// out first): the exception leaves the drain, after the continuation, which
// still gets the value; nothing of the task's progress comes afterwards.
TEST_F(Tasks, AProgressCallbackThrowingAtTheSettlingStillLetsTheContinuationRun) {
    std::int32_t Calls = 0;
    std::int32_t Got = 0;
    Submit(
        *Pool,
        [](TProgressContext<std::int32_t>& Task) {
            Task.Progress(1);
            Task.Progress(2);
            return 5;
        },
        TProgressTo<std::int32_t>{[&](std::int32_t) {
            ++Calls;
            throw std::runtime_error("progress");
        }},
        [&](TOutcome<std::int32_t> Outcome) { Got = Outcome.Get(); });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() > 0; }));
    // The result drain only: the values are still on their way.
    EXPECT_THROW(Pool->CheckIncomingResults(), std::runtime_error);
    EXPECT_EQ(Got, 5);
    EXPECT_EQ(Calls, 1);
    Drain();
    EXPECT_EQ(Calls, 1);
}

// A cancelled group's progress stops at the cancel.
TEST_F(Tasks, ACancelledGroupsProgressIsDropped) {
    TGate Release;
    TWorkGroup Group(*Pool);
    std::int32_t Seen = 0;
    bool Cancelled = false;
    Submit(
        Group,
        [&](TProgressContext<std::int32_t>& Task) {
            Task.Progress(1);
            Release.Wait();
            Task.Progress(2);
        },
        TProgressTo<std::int32_t>{[&](std::int32_t) { ++Seen; }},
        [&](TOutcome<void> Outcome) { Cancelled = Outcome.Cancelled(); });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 1; }));
    Group.Cancel();
    Release.Open();
    ASSERT_TRUE(DrainUntil([&] { return Cancelled; }));
    Drain();
    EXPECT_EQ(Seen, 0);
}

// A progress callback that destroys the pool in the middle of a flush: the
// values behind the one it was given are not handed to it any more.
TEST_F(Tasks, NothingIsHandedToAProgressCallbackAfterItDestroyedThePool) {
    std::vector<std::int32_t> Seen;
    bool Called = false;
    Submit(
        *Pool,
        [](TProgressContext<std::int32_t>& Task) {
            for (std::int32_t Value = 1; Value <= 3; ++Value) Task.Progress(Value);
        },
        TProgressTo<std::int32_t>{[&](std::int32_t Value) {
            Seen.push_back(Value);
            Pool.reset();
        }},
        [&](TOutcome<void>) { Called = true; });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        if (Pool) Pool->CheckIncomingResults();  // the settling flushes all three
        return Pool == nullptr;
    }));
    EXPECT_EQ(Seen, std::vector<std::int32_t>{1});
    EXPECT_FALSE(Called);
}

// Tasks settled by a cancel count against a bounded drain's budget: a
// CancelAll of many tasks does not run all their continuations in one slice.
// What is left stays due, the drain says so, and the owner is woken again.
TEST_F(Tasks, RemovedTasksSettleWithinABoundedDrainsBudget) {
    std::int32_t WakeUps = 0;
    Pool->SetWakeUpCallback([&](TObject*) { ++WakeUps; });  // stopped pool: called here
    for (std::int32_t ID = 0; ID < 5; ++ID)
        Submit(
            *Pool, [ID]() -> TValue { return std::make_unique<TCounted>(ID); }, Record(ID));
    EXPECT_EQ(Pool->CancelAll(), 5);
    EXPECT_EQ(WakeUps, 1);
    InDrain = true;
    EXPECT_TRUE(Pool->CheckIncomingResults(2, std::chrono::hours(1)));
    EXPECT_EQ(Ends.size(), 2U);
    EXPECT_EQ(WakeUps, 2) << "tasks were left due, and nothing will wake the owner for them";
    EXPECT_TRUE(Pool->CheckIncomingResults(2, std::chrono::hours(1)));
    EXPECT_EQ(Ends.size(), 4U);
    EXPECT_FALSE(Pool->CheckIncomingResults(2, std::chrono::hours(1)));
    InDrain = false;
    ASSERT_EQ(Ends.size(), 5U);
    for (std::int32_t ID = 0; ID < 5; ++ID) EXPECT_EQ(Ends[ID], (TEnd{ID, 'c', -1}));
}

// A task whose work destroyed the pool queues no follow-up task: refused,
// its work and continuation destroyed right there, and the pool not touched.
TEST_F(Tasks, AFollowUpOfATaskThatDestroyedThePoolIsRefused) {
    std::atomic<bool> Done{false};
    TGate OwnerDone;
    TVelmora2* Raw = Pool.release();
    Submit(
        *Raw,
        [&](TTaskContext& Task) {
            OwnerDone.Wait();
            delete Raw;
            EXPECT_TRUE(Task.Cancelled());
            EXPECT_FALSE(Task.Submit([] { return 1; }, [](TOutcome<int>) { ADD_FAILURE(); }));
            Done = true;
        },
        [](TOutcome<void>) { ADD_FAILURE() << "settled after its pool went"; });
    Raw->Start();
    OwnerDone.Open();
    ASSERT_TRUE(WaitUntil([&] { return Done.load(); }));
}

}  // namespace
}  // namespace velmora::test
