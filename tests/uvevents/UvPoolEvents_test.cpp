// The libuv adapter on a loop of each test's own: one uv_async_send at most
// per delivery under a burst, a failed post retried, slices that let the
// loop's other handles run between them, teardown in every order of
// adapter, pool and loop (the loop closed cleanly afterwards), typed tasks
// resumed inside a slice, and a handler's exception on the standard error.
// (libuv's uv_run must not be called from a callback: there are no nested
// loops to serve.)
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>
#include <velmora/uvevents/UvPoolEvents.h>

#include <gtest/gtest.h>

#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

class UvPoolEventsTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        ASSERT_EQ(uv_loop_init(&Loop), 0);
        // Keeps a blocking pass of the loop short.
        uv_timer_init(&Loop, &Tick);
        uv_timer_start(
            &Tick, [](uv_timer_t*) {}, 2, 2);
    }
    void TearDown() override {
        Events.reset();
        Pool.reset();
        CloseLoop();
        CheckNothingLeaked();
    }
    // Closes the test's handles, runs the loop until the adapter's are
    // closed too, and closes the loop, which must have no handle left.
    void CloseLoop() {
        if (LoopClosed) return;
        LoopClosed = true;
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&Tick)))
            uv_close(reinterpret_cast<uv_handle_t*>(&Tick), nullptr);
        uv_run(&Loop, UV_RUN_DEFAULT);  // returns once no handle is left
        EXPECT_EQ(uv_loop_close(&Loop), 0) << "a handle was left open";
    }
    void Make(std::chrono::nanoseconds Budget = TUvPoolEvents::DefaultFrameBudget) {
        Events = std::make_unique<TUvPoolEvents>(*Pool, &Loop, Budget);
    }
    bool RunUntil(const std::function<bool()>& Condition) {
        const TDeadline GiveUp;
        while (!Condition()) {
            if (GiveUp.Passed()) return false;
            uv_run(&Loop, UV_RUN_ONCE);
        }
        return true;
    }

    uv_loop_t Loop{};
    uv_timer_t Tick{};
    bool LoopClosed = false;
    std::unique_ptr<TUvPoolEvents> Events;
    TWakeCounter Counter;
};

class UvPoolEventsBurst : public UvPoolEventsTest,
                          public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(UvPoolEventsBurst, KeepsOneWakeOutstanding) {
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

INSTANTIATE_TEST_SUITE_P(Budgets, UvPoolEventsBurst, testing::Values(0ns, TUvPoolEvents::DefaultFrameBudget));

TEST_F(UvPoolEventsTest, AFailedPostIsRetried) {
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

// With no budget each slice hands out one result; the next slice comes in
// the loop's next iteration, so a check handle runs between every two, and
// the burst is one send.
TEST_F(UvPoolEventsTest, OtherHandlesRunBetweenSlices) {
    constexpr std::int32_t Results = 20;
    QueueResults(Results);
    std::vector<std::int64_t> SeenByOther;
    std::function<void()> Record = [&] { SeenByOther.push_back(Handled); };
    uv_check_t Other;
    uv_check_init(&Loop, &Other);
    Other.data = &Record;
    uv_check_start(&Other,
                   [](uv_check_t* Handle) { (*static_cast<std::function<void()>*>(Handle->data))(); });
    Make(0ns);
    ASSERT_TRUE(RunUntil([&] { return Handled == Results; }));
    uv_close(reinterpret_cast<uv_handle_t*>(&Other), nullptr);
    uv_run(&Loop, UV_RUN_NOWAIT);  // closes it before it goes out of scope
    for (std::int64_t K = 1; K < Results; ++K)
        EXPECT_NE(std::find(SeenByOther.begin(), SeenByOther.end(), K), SeenByOther.end())
            << "no other handle ran between slice " << K << " and the next";
    EXPECT_EQ(Events->WakePosts(), 1U);
}

// Adapter, pool and loop go in every order, with work in flight; the loop
// going is the loop no longer run, the test's handles closed. It runs once
// more at the end, as libuv needs to close any handle, and then closes
// cleanly.
struct TOrder {
    const char* Name;
    char First, Second, Third;  // 'a'dapter, 'p'ool, 'l'oop
};

void PrintTo(const TOrder& Row, std::ostream* Out) { *Out << Row.Name; }

class UvPoolEventsTeardown : public UvPoolEventsTest, public testing::WithParamInterface<TOrder> {};

TEST_P(UvPoolEventsTeardown, InEveryOrder) {
    const TOrder& Order = GetParam();
    Make(0ns);
    AddWork(2000);
    Pool->Start();
    ASSERT_TRUE(RunUntil([&] { return Handled >= 10; }));
    for (const char Who : {Order.First, Order.Second, Order.Third}) {
        if (Who == 'a') Events.reset();
        if (Who == 'p') Pool.reset();
        if (Who == 'l') uv_close(reinterpret_cast<uv_handle_t*>(&Tick), nullptr);
    }
    CloseLoop();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, UvPoolEventsTeardown,
    testing::Values(TOrder{"AdapterPoolLoop", 'a', 'p', 'l'}, TOrder{"AdapterLoopPool", 'a', 'l', 'p'},
                    TOrder{"PoolAdapterLoop", 'p', 'a', 'l'}, TOrder{"PoolLoopAdapter", 'p', 'l', 'a'},
                    TOrder{"LoopAdapterPool", 'l', 'a', 'p'}, TOrder{"LoopPoolAdapter", 'l', 'p', 'a'}),
    [](const testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Name); });

// A callback of a slice (or a handler) may destroy the adapter: its handles
// close, and the loop, once run, ends by itself.
TEST_F(UvPoolEventsTest, DestroyingTheAdapterInOnWorkFinishedEndsTheLoop) {
    Make();
    Events->SetOnWorkFinished([&] { Events.reset(); });
    AddWork(100);
    Pool->Start();
    uv_close(reinterpret_cast<uv_handle_t*>(&Tick), nullptr);
    uv_run(&Loop, UV_RUN_DEFAULT);  // returns once the adapter's handles are closed
    EXPECT_EQ(Events, nullptr);
    EXPECT_EQ(Handled, 100);
}

TEST_F(UvPoolEventsTest, TypedTasksResumeInsideASlice) {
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

// With no callback and no reporter, a handler's exception is a line on the
// standard error; the rest is still delivered.
TEST_F(UvPoolEventsTest, AHandlersExceptionGoesToTheStandardError) {
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    testing::internal::CaptureStderr();
    Make();
    const bool AllHandled = RunUntil([&] { return Handled == 5; });
    const std::string Printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(AllHandled);
    EXPECT_EQ(Printed, "velmora.uvevents: A handler of the pool threw: handler failed\n");
}

TEST_F(UvPoolEventsTest, WorkFinishedComesOncePerBatch) {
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
