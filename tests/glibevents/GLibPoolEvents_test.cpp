// The GLib adapter on a main context of each test's own: one wake at most
// outstanding under a burst, a failed post retried, slices that let the
// context's other sources run between them, nested main loops served (from
// a handler of the pool, and from another source), teardown in every order
// of adapter, pool and loop, typed tasks resumed inside a slice, and a
// handler's exception in GLib's log.
#include <velmora/glibevents/GLibPoolEvents.h>
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>

#include <gtest/gtest.h>

#include <glib.h>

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

// A GSource that calls a std::function each time the context dispatches
// it, as long as it returns true.
GSource* AttachCall(GMainContext* Context, GSource* Source, std::function<bool()> Call) {
    auto* Kept = new std::function<bool()>(std::move(Call));
    g_source_set_callback(
        Source,
        [](gpointer Data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(Data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        Kept, [](gpointer Data) { delete static_cast<std::function<bool()>*>(Data); });
    g_source_attach(Source, Context);
    return Source;  // the caller's reference
}

class GLibPoolEventsTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        Context = g_main_context_new();
        g_main_context_push_thread_default(Context);
    }
    void TearDown() override {
        Events.reset();
        Pool.reset();
        if (Context != nullptr) {
            while (g_main_context_iteration(Context, FALSE)) continue;  // what the teardown left
            g_main_context_pop_thread_default(Context);
            g_main_context_unref(Context);
        }
        CheckNothingLeaked();
    }
    void Make(std::chrono::nanoseconds Budget = TGLibPoolEvents::DefaultFrameBudget) {
        Events = std::make_unique<TGLibPoolEvents>(*Pool, Context, Budget);
    }
    // Iterates the context until Condition holds; false when the deadline
    // passed first. A 2 ms timeout source keeps a blocking iteration short.
    bool IterateUntil(const std::function<bool()>& Condition) {
        GSource* Tick = AttachCall(Context, g_timeout_source_new(2), [] { return true; });
        const TDeadline GiveUp;
        bool Held = true;
        while (!Condition()) {
            if (GiveUp.Passed()) {
                Held = false;
                break;
            }
            g_main_context_iteration(Context, TRUE);
        }
        g_source_destroy(Tick);
        g_source_unref(Tick);
        return Held;
    }

    GMainContext* Context = nullptr;
    std::unique_ptr<TGLibPoolEvents> Events;
    TWakeCounter Counter;
};

// Workers keep queueing while slices run; with no budget each slice hands
// out one result. One wake at most is outstanding, and there are fewer
// wakes than slices.
class GLibPoolEventsBurst : public GLibPoolEventsTest,
                            public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(GLibPoolEventsBurst, KeepsOneWakeOutstanding) {
    constexpr std::int32_t Items = 20000;
    Make(GetParam());
    Counter.Attach(*Events);
    AddWork(Items);
    Pool->Start();
    ASSERT_TRUE(IterateUntil([&] { return Pool->WorkFinished() && Handled == Items; })) << Handled;
    EXPECT_LE(Counter.MostOutstanding(), 1);
    // Every wake message taken ran a slice; one more may be on its way.
    EXPECT_LE(Events->WakesTaken(), static_cast<std::uint64_t>(Events->Deliveries()));
    EXPECT_LE(Events->WakePosts(), Events->WakesTaken() + 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, GLibPoolEventsBurst,
                         testing::Values(0ns, TGLibPoolEvents::DefaultFrameBudget));

TEST_F(GLibPoolEventsTest, AFailedPostIsRetried) {
    Counter.FailFirst(2);
    Make();
    Counter.Attach(*Events);
    Pool->Start();
    for (std::int32_t Batch = 1; Batch <= 3; ++Batch) {
        AddWork(50);
        ASSERT_TRUE(IterateUntil([&] { return Pool->WorkFinished() && Handled == 50 * Batch; }))
            << "batch " << Batch;
    }
    EXPECT_EQ(Events->FailedPosts(), 2U);
    EXPECT_LE(Counter.MostOutstanding(), 1);
}

// With no budget each slice hands out one result. Another idle source, of
// the adapter's priority, is dispatched between every two slices: the
// context is free between them, and the burst is one wake.
TEST_F(GLibPoolEventsTest, OtherSourcesRunBetweenSlices) {
    constexpr std::int32_t Results = 20;
    QueueResults(Results);
    std::vector<std::int64_t> SeenByOther;
    GSource* Other = AttachCall(Context, g_idle_source_new(), [&] {
        SeenByOther.push_back(Handled);
        return true;
    });
    Make(0ns);
    ASSERT_TRUE(IterateUntil([&] { return Handled == Results; }));
    g_source_destroy(Other);
    g_source_unref(Other);
    for (std::int64_t K = 1; K < Results; ++K)
        EXPECT_NE(std::find(SeenByOther.begin(), SeenByOther.end(), K), SeenByOther.end())
            << "no other source ran between slice " << K << " and the next";
    EXPECT_EQ(Events->WakePosts(), 1U);
}

// A nested main loop, run by a handler of the pool or by another source's
// callback, gets the next slices.
struct TNesting {
    const char* Name;
    bool FromAHandler;
};

void PrintTo(const TNesting& Row, std::ostream* Out) { *Out << Row.Name; }

class GLibPoolEventsNested : public GLibPoolEventsTest, public testing::WithParamInterface<TNesting> {};

TEST_P(GLibPoolEventsNested, ANestedMainLoopIsServed) {
    std::int64_t HandledInNested = -1;
    auto RunNested = [&] {
        GMainLoop* Nested = g_main_loop_new(Context, FALSE);
        const std::int64_t Before = Handled;
        GSource* Watch = AttachCall(Context, g_timeout_source_new(1), [&] {
            if (Handled < Before + 20) return true;
            g_main_loop_quit(Nested);
            return false;
        });
        g_main_loop_run(Nested);
        g_source_unref(Watch);
        g_main_loop_unref(Nested);
        HandledInNested = Handled - Before;
    };
    if (GetParam().FromAHandler) {
        Pool->SetThreadResultsCallback([&](TObject*, TObject*&) {
            if (++Handled == 1) RunNested();
        });
    } else {
        // Of a higher priority than the adapter's: it runs before any slice.
        GSource* Other = g_idle_source_new();
        g_source_set_priority(Other, G_PRIORITY_DEFAULT);
        g_source_unref(AttachCall(Context, Other, [&] {
            RunNested();
            return false;
        }));
    }
    Make(0ns);
    AddWork(100);
    Pool->Start();
    ASSERT_TRUE(IterateUntil([&] { return Pool->WorkFinished() && Handled == 100; }));
    EXPECT_GE(HandledInNested, 20);
}

INSTANTIATE_TEST_SUITE_P(Nestings, GLibPoolEventsNested,
                         testing::Values(TNesting{"FromAHandler", true},
                                         TNesting{"FromAnotherSource", false}),
                         [](const testing::TestParamInfo<TNesting>& Info) {
                             return std::string(Info.param.Name);
                         });

// Adapter, pool and loop go in every order, with work in flight; the loop
// going is its GMainLoop ended and unref'd and the context given up by the
// test (the adapter keeps its own reference).
struct TOrder {
    const char* Name;
    char First, Second, Third;  // 'a'dapter, 'p'ool, 'l'oop
};

void PrintTo(const TOrder& Row, std::ostream* Out) { *Out << Row.Name; }

class GLibPoolEventsTeardown : public GLibPoolEventsTest, public testing::WithParamInterface<TOrder> {};

TEST_P(GLibPoolEventsTeardown, InEveryOrder) {
    const TOrder& Order = GetParam();
    Make(0ns);
    GMainLoop* Loop = g_main_loop_new(Context, FALSE);
    AddWork(2000);
    Pool->Start();
    ASSERT_TRUE(IterateUntil([&] { return Handled >= 10; }));
    for (const char Who : {Order.First, Order.Second, Order.Third}) {
        if (Who == 'a') Events.reset();
        if (Who == 'p') Pool.reset();
        if (Who == 'l') {
            g_main_loop_unref(Loop);
            while (g_main_context_iteration(Context, FALSE)) continue;
            g_main_context_pop_thread_default(Context);
            g_main_context_unref(Context);
            Context = nullptr;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GLibPoolEventsTeardown,
    testing::Values(TOrder{"AdapterPoolLoop", 'a', 'p', 'l'}, TOrder{"AdapterLoopPool", 'a', 'l', 'p'},
                    TOrder{"PoolAdapterLoop", 'p', 'a', 'l'}, TOrder{"PoolLoopAdapter", 'p', 'l', 'a'},
                    TOrder{"LoopAdapterPool", 'l', 'a', 'p'}, TOrder{"LoopPoolAdapter", 'l', 'p', 'a'}),
    [](const testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Name); });

// A typed task's continuation and an awaiting coroutine resume on the
// owner's thread, inside a slice.
TEST_F(GLibPoolEventsTest, TypedTasksResumeInsideASlice) {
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
    ASSERT_TRUE(IterateUntil([&] { return CoroutineDone && InSlice.size() == 11; }));
    EXPECT_EQ(Sum, 385 + 42);
    EXPECT_EQ(std::count(InSlice.begin(), InSlice.end(), true), 11);
}

// With no callback and no reporter, a handler's exception is a critical
// message in the adapter's log domain; the rest is still delivered.
TEST_F(GLibPoolEventsTest, AHandlersExceptionGoesToGLibsLog) {
    std::vector<std::string> Logged;
    const guint Handler = g_log_set_handler(
        "velmora.glibevents", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
        [](const gchar*, GLogLevelFlags Level, const gchar* Message, gpointer Data) {
            static_cast<std::vector<std::string>*>(Data)->push_back(
                std::string((Level & G_LOG_LEVEL_CRITICAL) != 0 ? "critical: " : "other: ") + Message);
        },
        &Logged);
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    Make();
    const bool AllHandled = IterateUntil([&] { return Handled == 5; });
    g_log_remove_handler("velmora.glibevents", Handler);
    ASSERT_TRUE(AllHandled);
    EXPECT_EQ(Logged, std::vector<std::string>{"critical: A handler of the pool threw: handler failed"});
}

TEST_F(GLibPoolEventsTest, WorkFinishedComesOncePerBatch) {
    Make(0ns);
    std::vector<std::int64_t> Finished;
    Events->SetOnWorkFinished([&] {
        Finished.push_back(Handled);
        if (Finished.size() == 1) AddWork(30);
    });
    AddWork(40);
    Pool->Start();
    ASSERT_TRUE(IterateUntil([&] { return Finished.size() == 2; }));
    EXPECT_EQ(Finished, (std::vector<std::int64_t>{40, 70}));
}

}  // namespace
}  // namespace velmora::test
