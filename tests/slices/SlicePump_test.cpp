// The slices every loop adapter shares (velmora/slices/SlicePump.h), on a
// loop of the test's own, which the test turns one step at a time: one wake
// message outstanding at most under a burst, a failed post retried, a loop
// run from a handler served, either side destroyed at any point, and a
// handler's exception routed.
#include <velmora/slices/SlicePump.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The test's loop: wake messages posted from any thread, and the
// continuation. Step() serves one posted message if there is one, otherwise
// the continuation if it is armed; it keeps what a slice left unreported.
class TStepLoop final : public TSliceAdapter {
public:
    TStepLoop(TVelmora2& Pool, std::chrono::nanoseconds Budget, TWakeCounter& Counter)
        : TSliceAdapter(Pool, Budget) {
        Counter.Attach(*this);
        FPump.Start();
    }
    ~TStepLoop() override { FPump.DetachLoop(); }

    // Serves one thing; false when nothing was there. Waits up to Wait for
    // a wake message when nothing else is to be served.
    bool Step(std::chrono::milliseconds Wait = 0ms) {
        bool Wake = false;
        {
            std::unique_lock Guard(FLock);
            if (FPosted == 0 && !FArmed) FPostedChanged.wait_for(Guard, Wait, [this] { return FPosted > 0; });
            if (FPosted > 0) {
                --FPosted;
                Wake = true;
            }
        }
        std::exception_ptr Left;
        if (Wake) {
            Left = FPump.RunWake();  // may destroy this object
        } else if (FArmed) {
            FArmed = false;
            Left = FPump.RunContinuation();
        } else {
            return false;
        }
        if (Left) Unreported->push_back(Left);
        return true;
    }

    std::shared_ptr<std::vector<std::exception_ptr>> Unreported =
        std::make_shared<std::vector<std::exception_ptr>>();

private:
    bool PostWake() noexcept override {
        {
            std::lock_guard Guard(FLock);
            ++FPosted;
        }
        FPostedChanged.notify_all();
        return true;
    }
    bool ArmContinuation() noexcept override {
        FArmed = true;
        return true;
    }
    void DisarmContinuation() noexcept override { FArmed = false; }

    std::mutex FLock;
    std::condition_variable FPostedChanged;
    std::int32_t FPosted = 0;  // guarded by FLock
    bool FArmed = false;       // owner's thread
};

class SlicePump : public LoopTest {
protected:
    void TearDown() override {
        Events.reset();
        Pool.reset();
        CheckNothingLeaked();
    }
    void Make(std::chrono::nanoseconds Budget = TSlicePump::DefaultFrameBudget) {
        Events = std::make_unique<TStepLoop>(*Pool, Budget, Counter);
    }
    // Steps the loop until Condition holds; false when the deadline passed.
    bool StepUntil(const std::function<bool()>& Condition) {
        const TDeadline GiveUp;
        while (!Condition()) {
            if (GiveUp.Passed()) return false;
            if (Events) Events->Step(1ms);
        }
        return true;
    }
    // Steps until nothing is left to serve (for at most a second of quiet).
    void StepWhileBusy() {
        while (Events && Events->Step(20ms)) continue;
    }

    TWakeCounter Counter;
    std::unique_ptr<TStepLoop> Events;
};

// Workers keep queueing while slices run, and with no budget each slice
// hands out one object: the callback is called over and over while a
// delivery is under way. One wake message at most is outstanding, and
// there are fewer than slices.
class SlicePumpBurst : public SlicePump, public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(SlicePumpBurst, KeepsOneWakeMessageOutstanding) {
    constexpr std::int32_t Items = 20000;
    Make(GetParam());
    AddWork(Items);
    Pool->Start();
    ASSERT_TRUE(StepUntil([&] { return Pool->WorkFinished() && Handled == Items; })) << Handled << " handled";
    EXPECT_LE(Counter.MostOutstanding(), 1);
    // Every wake message taken ran a slice; one more may be on its way.
    EXPECT_LE(Events->WakesTaken(), static_cast<std::uint64_t>(Events->Deliveries()));
    EXPECT_LE(Events->WakePosts(), Events->WakesTaken() + 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, SlicePumpBurst, testing::Values(0ns, TSlicePump::DefaultFrameBudget));

// What was queued before comes from the first wake message, in slices: the
// rest of the burst comes from the continuation, not from more posts.
TEST_F(SlicePump, ABurstGoesOnFromTheContinuation) {
    QueueResults(10);
    Make(0ns);
    ASSERT_TRUE(StepUntil([&] { return Handled == 10; }));
    StepWhileBusy();
    EXPECT_EQ(Events->Deliveries(), 10);  // one object each
    EXPECT_EQ(Events->WakePosts(), 1U);
}

// The first posts fail: each is noticed and retried by the retry thread,
// and nothing is lost.
TEST_F(SlicePump, AFailedPostIsRetried) {
    Counter.FailFirst(3);
    Make();
    StepWhileBusy();  // the first post failed and was retried
    Pool->Start();
    for (std::int32_t Batch = 1; Batch <= 3; ++Batch) {
        AddWork(100);
        ASSERT_TRUE(StepUntil([&] { return Pool->WorkFinished() && Handled == 100 * Batch; }))
            << "batch " << Batch << ": " << Handled << " handled";
    }
    EXPECT_EQ(Counter.Failed(), 3);
    EXPECT_EQ(Events->FailedPosts(), 3U);
    EXPECT_LE(Counter.MostOutstanding(), 1);
}

// A handler that runs a loop of its own (a modal dialog) sees the next
// slices in it; afterwards the delivery goes on as before.
TEST_F(SlicePump, ALoopRunByAHandlerGetsTheNextSlices) {
    QueueResults(5);
    bool Nested = false;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*&) {
        ++Handled;
        if (Handled != 1) return;
        Nested = StepUntil([&] { return Handled == 5; });
    });
    Make(0ns);
    ASSERT_TRUE(StepUntil([&] { return Handled == 5; }));
    EXPECT_TRUE(Nested);
    StepWhileBusy();
    Pool->Start();
    AddWork(50);
    ASSERT_TRUE(StepUntil([&] { return Pool->WorkFinished() && Handled == 55; }));
    EXPECT_LE(Counter.MostOutstanding(), 1);
}

// Either side may go at any point, from outside or from a handler or a
// callback of a slice: nothing is touched afterwards (AddressSanitizer
// would see it), and nothing leaks.
struct TTeardown {
    const char* Name;
    enum TWho { Adapter, Pool } Who;
    enum TWhen { BeforeAnySlice, WhileWorking, InAHandler, InOnDelivered, InOnWorkFinished } When;
};

void PrintTo(const TTeardown& Row, std::ostream* Out) { *Out << Row.Name; }

class SlicePumpTeardown : public SlicePump, public testing::WithParamInterface<TTeardown> {};

TEST_P(SlicePumpTeardown, LeavesNothingBehind) {
    const TTeardown& Row = GetParam();
    bool Gone = false;
    auto Destroy = [&] {
        Gone = true;
        if (Row.Who == TTeardown::Adapter)
            Events.reset();
        else
            Pool.reset();
    };
    if (Row.When == TTeardown::InAHandler)
        Pool->SetThreadResultsCallback([&](TObject*, TObject*&) {
            if (++Handled == 3) Destroy();
        });
    Make(0ns);
    if (Row.When == TTeardown::InOnDelivered) Events->SetOnDelivered([&] { Destroy(); });
    if (Row.When == TTeardown::InOnWorkFinished) Events->SetOnWorkFinished([&] { Destroy(); });
    AddWork(200);
    Pool->Start();
    if (Row.When == TTeardown::BeforeAnySlice) Destroy();
    if (Row.When == TTeardown::WhileWorking) {
        ASSERT_TRUE(StepUntil([&] { return Handled >= 10; }));
        Destroy();
    }
    ASSERT_TRUE(StepUntil([&] { return Gone; }));
    StepWhileBusy();
    if (Pool) {
        // The pool drains as before, without its callback.
        ASSERT_TRUE(WaitUntil([&] {
            Pool->CheckIncomingResults();
            return Pool->WorkFinished();
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SlicePumpTeardown,
    testing::Values(TTeardown{"AdapterBeforeAnySlice", TTeardown::Adapter, TTeardown::BeforeAnySlice},
                    TTeardown{"PoolBeforeAnySlice", TTeardown::Pool, TTeardown::BeforeAnySlice},
                    TTeardown{"AdapterWhileWorking", TTeardown::Adapter, TTeardown::WhileWorking},
                    TTeardown{"PoolWhileWorking", TTeardown::Pool, TTeardown::WhileWorking},
                    TTeardown{"AdapterInAHandler", TTeardown::Adapter, TTeardown::InAHandler},
                    TTeardown{"PoolInAHandler", TTeardown::Pool, TTeardown::InAHandler},
                    TTeardown{"AdapterInOnDelivered", TTeardown::Adapter, TTeardown::InOnDelivered},
                    TTeardown{"PoolInOnDelivered", TTeardown::Pool, TTeardown::InOnDelivered},
                    TTeardown{"AdapterInOnWorkFinished", TTeardown::Adapter, TTeardown::InOnWorkFinished},
                    TTeardown{"PoolInOnWorkFinished", TTeardown::Pool, TTeardown::InOnWorkFinished}),
    [](const testing::TestParamInfo<TTeardown>& Info) { return std::string(Info.param.Name); });

// A handler's exception, by where it must go: the adapter's callback; the
// thread's unhandled-exception reporter; back to the loop's adapter. The
// slice stops, and the rest comes in the next.
struct TRoute {
    const char* Name;
    enum { NoCallback, RecordingCallback, ThrowingCallback } Callback;
    bool Reporter;
    std::vector<std::string> ToCallback, ToReporter, ToLoop;
};

void PrintTo(const TRoute& Row, std::ostream* Out) { *Out << Row.Name; }

class SlicePumpException : public SlicePump, public testing::WithParamInterface<TRoute> {};

TEST_P(SlicePumpException, GoesItsWayAndTheRestIsStillDelivered) {
    const TRoute& Route = GetParam();
    std::vector<std::string> ToCallback, ToReporter;
    if (Route.Reporter)
        SetUnhandledExceptionReporter(
            [&](TObject*, const std::exception_ptr& E) { ToReporter.push_back(WhatOf(E)); });
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    Make();
    if (Route.Callback != TRoute::NoCallback) {
        const bool Throws = Route.Callback == TRoute::ThrowingCallback;
        Events->SetOnHandlerException([&, Throws](const std::exception_ptr& E) {
            ToCallback.push_back(WhatOf(E));
            if (Throws) throw std::runtime_error("callback failed");
        });
    }
    ASSERT_TRUE(StepUntil([&] { return Handled == 5; }));
    StepWhileBusy();
    SetUnhandledExceptionReporter({});
    std::vector<std::string> ToLoop;
    for (const std::exception_ptr& E : *Events->Unreported) ToLoop.push_back(WhatOf(E));
    EXPECT_EQ(ToCallback, Route.ToCallback);
    EXPECT_EQ(ToReporter, Route.ToReporter);
    EXPECT_EQ(ToLoop, Route.ToLoop);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SlicePumpException,
    testing::Values(TRoute{"ToTheCallback", TRoute::RecordingCallback, true, {"handler failed"}, {}, {}},
                    TRoute{"ToTheReporter", TRoute::NoCallback, true, {}, {"handler failed"}, {}},
                    TRoute{"ToTheLoop", TRoute::NoCallback, false, {}, {}, {"handler failed"}},
                    TRoute{"FromAThrowingCallbackToTheLoop",
                           TRoute::ThrowingCallback,
                           false,
                           {"handler failed"},
                           {},
                           {"callback failed"}}),
    [](const testing::TestParamInfo<TRoute>& Info) { return std::string(Info.param.Name); });

// OnWorkFinished once per batch, after its last result; OnDelivered never
// after a slice that handed nothing out.
TEST_F(SlicePump, OnWorkFinishedComesOncePerBatch) {
    Make(0ns);
    std::vector<std::int64_t> Finished;
    std::int32_t Delivered = 0;
    std::int64_t HandledAtDelivered = 0;
    bool DeliveredWithNothing = false;
    Events->SetOnDelivered([&] {
        ++Delivered;
        DeliveredWithNothing = DeliveredWithNothing || Handled == HandledAtDelivered;
        HandledAtDelivered = Handled;
    });
    Events->SetOnWorkFinished([&] {
        Finished.push_back(Handled);
        if (Finished.size() == 1) AddWork(30);
    });
    AddWork(40);
    Pool->Start();
    ASSERT_TRUE(StepUntil([&] { return Finished.size() == 2; }));
    StepWhileBusy();
    EXPECT_EQ(Finished, (std::vector<std::int64_t>{40, 70}));
    EXPECT_GE(Delivered, 1);
    EXPECT_FALSE(DeliveredWithNothing);
}

TEST_F(SlicePump, ANegativeBudgetIsRefused) {
    EXPECT_THROW(TStepLoop(*Pool, -1ns, Counter), std::invalid_argument);
    Make();
    EXPECT_THROW(Events->SetFrameBudget(-1ms), std::invalid_argument);
    EXPECT_EQ(Events->FrameBudget(), TSlicePump::DefaultFrameBudget);
}

}  // namespace
}  // namespace velmora::test
