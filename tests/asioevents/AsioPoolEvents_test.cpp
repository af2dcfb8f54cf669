// The Asio adapter on an io_context of each test's own: one slice at most
// posted by the workers under a burst, a failed post retried, slices that
// let the context's other handlers run between them, run_one from a
// handler served, teardown in every order of adapter, pool and context,
// typed tasks resumed inside a slice, and a handler's exception leaving
// run() with the rest delivered by the next call.
#include <velmora/asioevents/AsioPoolEvents.h>
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

class AsioPoolEventsTest : public LoopTest {
protected:
    void TearDown() override {
        Events.reset();
        Pool.reset();
        Guard.reset();
        Io.reset();
        CheckNothingLeaked();
    }
    void Make(std::chrono::nanoseconds Budget = TAsioPoolEvents::DefaultFrameBudget) {
        Events = std::make_unique<TAsioPoolEvents>(*Pool, Io->get_executor(), Budget);
    }
    // Runs the context until Condition holds; false when the deadline passed
    // first. The work guard keeps run_one_for waiting instead of returning
    // at once when nothing is queued.
    bool RunUntil(const std::function<bool()>& Condition) {
        const TDeadline GiveUp;
        while (!Condition()) {
            if (GiveUp.Passed()) return false;
            Io->run_one_for(2ms);
        }
        return true;
    }

    std::unique_ptr<boost::asio::io_context> Io = std::make_unique<boost::asio::io_context>();
    std::optional<TWorkGuard> Guard{boost::asio::make_work_guard(*Io)};
    std::unique_ptr<TAsioPoolEvents> Events;
    TWakeCounter Counter;
};

class AsioPoolEventsBurst : public AsioPoolEventsTest,
                            public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(AsioPoolEventsBurst, KeepsOneWakeOutstanding) {
    constexpr std::int32_t Items = 20000;
    Make(GetParam());
    Counter.Attach(*Events);
    AddWork(Items);
    Pool->Start();
    ASSERT_TRUE(RunUntil([&] { return Pool->WorkFinished() && Handled == Items; })) << Handled;
    EXPECT_LE(Counter.MostOutstanding(), 1);
    // Every wake message taken ran a slice; one more may be on its way.
    EXPECT_LE(Events->WakesTaken(), static_cast<std::uint64_t>(Events->Deliveries()));
    EXPECT_LE(Events->WakePosts(), Events->WakesTaken() + 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, AsioPoolEventsBurst,
                         testing::Values(0ns, TAsioPoolEvents::DefaultFrameBudget));

TEST_F(AsioPoolEventsTest, AFailedPostIsRetried) {
    Counter.FailFirst(2);
    Make();
    Counter.Attach(*Events);
    Pool->Start();
    for (std::int32_t Batch = 1; Batch <= 3; ++Batch) {
        AddWork(50);
        ASSERT_TRUE(RunUntil([&] { return Pool->WorkFinished() && Handled == 50 * Batch; }))
            << "batch " << Batch;
    }
    EXPECT_EQ(Events->FailedPosts(), 2U);
    EXPECT_LE(Counter.MostOutstanding(), 1);
}

// With no budget each slice hands out one result. A handler that posts
// itself again runs between every two slices: the next slice waits its
// turn behind what was posted meanwhile, and the burst is one wake.
TEST_F(AsioPoolEventsTest, OtherHandlersRunBetweenSlices) {
    constexpr std::int32_t Results = 20;
    QueueResults(Results);
    std::vector<std::int64_t> SeenByOther;
    std::function<void()> Other = [&] {
        SeenByOther.push_back(Handled);
        if (Handled < Results) boost::asio::post(*Io, Other);
    };
    boost::asio::post(*Io, Other);
    Make(0ns);
    ASSERT_TRUE(RunUntil([&] { return Handled == Results; }));
    for (std::int64_t K = 1; K < Results; ++K)
        EXPECT_NE(std::find(SeenByOther.begin(), SeenByOther.end(), K), SeenByOther.end())
            << "no other handler ran between slice " << K << " and the next";
    EXPECT_EQ(Events->WakePosts(), 1U);
}

// run_one called from a handler, of the pool or another, runs the next
// slices.
struct TNesting {
    const char* Name;
    bool FromAHandler;
};

void PrintTo(const TNesting& Row, std::ostream* Out) { *Out << Row.Name; }

class AsioPoolEventsNested : public AsioPoolEventsTest, public testing::WithParamInterface<TNesting> {};

TEST_P(AsioPoolEventsNested, RunOneFromAHandlerIsServed) {
    std::int64_t HandledInNested = -1;
    auto RunNested = [&] {
        const std::int64_t Before = Handled;
        const TDeadline GiveUp;
        while (Handled < Before + 20 && !GiveUp.Passed()) Io->run_one_for(2ms);
        HandledInNested = Handled - Before;
    };
    if (GetParam().FromAHandler) {
        Pool->SetThreadResultsCallback([&](TObject*, TObject*&) {
            if (++Handled == 1) RunNested();
        });
    } else {
        boost::asio::post(*Io, RunNested);  // before any slice
    }
    Make(0ns);
    AddWork(100);
    Pool->Start();
    ASSERT_TRUE(RunUntil([&] { return Pool->WorkFinished() && Handled == 100; }));
    EXPECT_GE(HandledInNested, 20);
}

INSTANTIATE_TEST_SUITE_P(Nestings, AsioPoolEventsNested,
                         testing::Values(TNesting{"FromAHandler", true},
                                         TNesting{"FromAnotherHandler", false}),
                         [](const testing::TestParamInfo<TNesting>& Info) {
                             return std::string(Info.param.Name);
                         });

// Adapter, pool and io_context go in every order, with work in flight: the
// context destroys the slices still queued, and the adapter, told by its
// service, posts nothing afterwards.
struct TOrder {
    const char* Name;
    char First, Second, Third;  // 'a'dapter, 'p'ool, 'l'oop
};

void PrintTo(const TOrder& Row, std::ostream* Out) { *Out << Row.Name; }

class AsioPoolEventsTeardown : public AsioPoolEventsTest, public testing::WithParamInterface<TOrder> {};

TEST_P(AsioPoolEventsTeardown, InEveryOrder) {
    const TOrder& Order = GetParam();
    Make(0ns);
    AddWork(2000);
    Pool->Start();
    ASSERT_TRUE(RunUntil([&] { return Handled >= 10; }));
    for (const char Who : {Order.First, Order.Second, Order.Third}) {
        if (Who == 'a') Events.reset();
        if (Who == 'p') Pool.reset();
        if (Who == 'l') {
            Guard.reset();
            Io.reset();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AsioPoolEventsTeardown,
    testing::Values(TOrder{"AdapterPoolLoop", 'a', 'p', 'l'}, TOrder{"AdapterLoopPool", 'a', 'l', 'p'},
                    TOrder{"PoolAdapterLoop", 'p', 'a', 'l'}, TOrder{"PoolLoopAdapter", 'p', 'l', 'a'},
                    TOrder{"LoopAdapterPool", 'l', 'a', 'p'}, TOrder{"LoopPoolAdapter", 'l', 'p', 'a'}),
    [](const testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Name); });

TEST_F(AsioPoolEventsTest, TypedTasksResumeInsideASlice) {
    Make();
    Pool->Start();
    std::vector<bool> InSlice;
    long Sum = 0;
    for (long N = 1; N <= 10; ++N)
        Submit(
            *Pool, [N] { return N * N; },
            [&](TOutcome<long> Square) {
                InSlice.push_back(std::this_thread::get_id() == Owner && Events->Delivering());
                Sum += Square.Get();
            });
    bool CoroutineDone = false;
    auto Await = [&]() -> TFireAndForget {
        const long Value = co_await Async(*Pool, [] { return 42L; });
        InSlice.push_back(std::this_thread::get_id() == Owner && Events->Delivering());
        Sum += Value;
        CoroutineDone = true;
    };
    Await();
    ASSERT_TRUE(RunUntil([&] { return CoroutineDone && InSlice.size() == 11; }));
    EXPECT_EQ(Sum, 385 + 42);
    EXPECT_EQ(std::count(InSlice.begin(), InSlice.end(), true), 11);
}

// With no callback and no reporter, a handler's exception leaves run(), as
// any handler's does in Asio; calling it again delivers the rest.
TEST_F(AsioPoolEventsTest, AHandlersExceptionLeavesRun) {
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    Make();
    std::vector<std::string> Caught;
    const TDeadline GiveUp;
    while (Handled < 5 && !GiveUp.Passed()) {
        try {
            Io->run_one_for(2ms);
        } catch (const std::exception& E) {
            Caught.emplace_back(E.what());
        }
    }
    EXPECT_EQ(Handled, 5);
    EXPECT_EQ(Caught, std::vector<std::string>{"handler failed"});
}

TEST_F(AsioPoolEventsTest, WorkFinishedComesOncePerBatch) {
    Make(0ns);
    std::vector<std::int64_t> Finished;
    Events->SetOnWorkFinished([&] {
        Finished.push_back(Handled);
        if (Finished.size() == 1) AddWork(30);
    });
    AddWork(40);
    Pool->Start();
    ASSERT_TRUE(RunUntil([&] { return Finished.size() == 2; }));
    EXPECT_EQ(Finished, (std::vector<std::int64_t>{40, 70}));
}

}  // namespace
}  // namespace velmora::test
