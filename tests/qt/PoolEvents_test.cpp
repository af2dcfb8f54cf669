// The event-loop adapter: results reach the owner as events with no timer,
// a burst is cut into slices, errors are reported and the rest still
// delivered, and either side may go first.
#include <velmora/qt/PoolEvents.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "TestSupport.h"
#include "WindowTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;
using test::TCounted;

class PoolEventsTest : public testing::Test {
protected:
    void SetUp() override {
        AliveBefore = TCounted::Alive;
        Pool = std::make_unique<TVelmora2>();
        Pool->SetThreadCount(tcManual);
        Pool->SetThreadCountManual(2);
        Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            Results = new TCounted(static_cast<TCounted*>(Data)->ID);
        });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Handled; });
    }
    void TearDown() override {
        Events.reset();
        Pool.reset();
        EXPECT_EQ(TCounted::Alive - AliveBefore, 0) << "objects leaked or freed twice";
    }
    void QueueResults(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->ResultMessageQueue.Add(new TCounted(ID));
    }

    std::unique_ptr<TVelmora2> Pool;
    std::unique_ptr<TPoolEvents> Events;
    std::int64_t Handled = 0;
    std::int64_t AliveBefore = 0;
};

// Workers keep queueing while slices run, so the callback is often called
// while a delivery is under way; with no budget at all that happens after
// nearly every object. Every result must still arrive.
class PoolEventsBudget : public PoolEventsTest,
                         public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(PoolEventsBudget, DeliversEveryResultWithNoTimer) {
    constexpr std::int32_t Items = 20000;
    Events = std::make_unique<TPoolEvents>(*Pool, nullptr, GetParam());
    for (std::int32_t ID = 0; ID < Items; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Pool->WorkFinished() && Handled == Items; }))
        << Handled << " of " << Items << " handled";
}

INSTANTIATE_TEST_SUITE_P(Budgets, PoolEventsBudget,
                         testing::Values(std::chrono::nanoseconds::zero(), TPoolEvents::DefaultFrameBudget));

// Counts the events of a type (not a timer's) delivered to the object it
// watches.
class TPostedEventCounter : public QObject {
public:
    std::int32_t Posted = 0;

protected:
    bool eventFilter(QObject*, QEvent* Event) override {
        if (Event->type() >= QEvent::User) ++Posted;
        return false;
    }
};

// With no budget at all each slice hands out one object: the burst is
// delivered in slices, and what was queued before the adapter came is
// delivered too. Only the first slice is a posted event; the rest come from
// the loop's zero timer, after what the loop has pending, instead of piling
// up in its queue of posted events.
TEST_F(PoolEventsTest, ABurstIsDeliveredInSlices) {
    QueueResults(10);
    Events = std::make_unique<TPoolEvents>(*Pool, nullptr, 0ns);
    TPostedEventCounter Counter;
    Events->installEventFilter(&Counter);
    ASSERT_TRUE(PumpUntil([&] { return Handled == 10; }));
    EXPECT_GE(Events->Deliveries(), 10);
    EXPECT_EQ(Counter.Posted, 1);
}

TEST_F(PoolEventsTest, AThrowingHandlerIsReportedAndTheRestStillDelivered) {
    test::TExceptionRecorder Errors;
    QueueResults(5);
    std::unique_ptr<TObject> Kept;  // a drain does not free what its handler threw on
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Obj) {
        ++Handled;
        if (static_cast<TCounted*>(Obj)->ID == 2) {
            Kept.reset(std::exchange(Obj, nullptr));
            throw std::runtime_error("handler failed");
        }
    });
    Events = std::make_unique<TPoolEvents>(*Pool);
    ASSERT_TRUE(PumpUntil([&] { return Handled == 5 && Pool->ResultMessageQueue.Count() == 0; }));
    EXPECT_EQ(Errors.Messages, QStringList{QStringLiteral("handler failed")});
    ASSERT_EQ(Errors.Senders.size(), 1U);
    EXPECT_EQ(Errors.Senders[0], Pool.get());
}

TEST_F(PoolEventsTest, TheAdapterMayGoFirst) {
    QueueResults(3);
    Events = std::make_unique<TPoolEvents>(*Pool);  // its first event is posted
    Events.reset();                                 // and dropped with it
    QCoreApplication::sendPostedEvents();           // runs every event posted so far, now
    EXPECT_EQ(Handled, 0);
    // The pool has no callback any more and drains as before.
    Pool->AddWork(std::make_unique<TCounted>(7));
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] {
        Pool->CheckIncomingResults();
        return Pool->WorkFinished();
    }));
    EXPECT_EQ(Handled, 4);
}

// An event posted while the pool lived runs after it is gone: it must not
// touch it (AddressSanitizer would see it), and destroying the adapter
// afterwards must not either.
TEST_F(PoolEventsTest, ThePoolMayGoFirst) {
    QueueResults(3);
    Events = std::make_unique<TPoolEvents>(*Pool);
    Pool.reset();
    QCoreApplication::sendPostedEvents();  // runs every event posted so far, now
    EXPECT_EQ(Handled, 0);
    Events.reset();
}

TEST_F(PoolEventsTest, AHandlerMayDestroyThePool) {
    QueueResults(3);
    Pool->SetThreadResultsCallback([this](TObject*, TObject*&) {
        ++Handled;
        Pool.reset();
    });
    Events = std::make_unique<TPoolEvents>(*Pool);
    ASSERT_TRUE(PumpUntil([&] { return Pool == nullptr; }));
    QCoreApplication::sendPostedEvents();  // runs every event posted so far, now
    EXPECT_EQ(Handled, 1);
}

TEST_F(PoolEventsTest, ANegativeBudgetIsRefused) {
    EXPECT_THROW(TPoolEvents(*Pool, nullptr, -1ns), std::invalid_argument);
    Events = std::make_unique<TPoolEvents>(*Pool);
    EXPECT_THROW(Events->SetFrameBudget(-1ms), std::invalid_argument);
    EXPECT_EQ(Events->FrameBudget(), TPoolEvents::DefaultFrameBudget);
}

}  // namespace
}  // namespace velmora
