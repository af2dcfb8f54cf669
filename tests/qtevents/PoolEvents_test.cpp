// The event-loop adapter in a program with Qt Core only (a QCoreApplication,
// no window layer): results reach the owner as events with no timer, a burst
// is cut into slices, either side may go first, and a handler's exception
// goes to the adapter's callback or else to Qt's message handler while the
// rest is still delivered.
#include <velmora/pool/WorkGroup.h>
#include <velmora/qtevents/PoolEvents.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PoolEventsFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The process's one QCoreApplication, for every test.
class TCoreApplicationEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { FApplication = std::make_unique<QCoreApplication>(FArgc, FArgv); }
    void TearDown() override { FApplication.reset(); }

private:
    int FArgc = 1;
    char FName[24] = "velmora_qtevents_test";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QCoreApplication> FApplication;
};

[[maybe_unused]] ::testing::Environment* const Environment =
    ::testing::AddGlobalTestEnvironment(new TCoreApplicationEnvironment);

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

// Keeps, for as long as it lives, every message sent to Qt's message handler
// in the adapter's logging category, with its type.
class TLogRecorder {
public:
    TLogRecorder() {
        Messages().clear();
        FPrevious = qInstallMessageHandler(&Record);
    }
    ~TLogRecorder() { qInstallMessageHandler(FPrevious); }
    TLogRecorder(const TLogRecorder&) = delete;
    TLogRecorder& operator=(const TLogRecorder&) = delete;

    // "critical: <text>" and the like; on the owner's thread only, which is
    // where the adapter reports.
    static QStringList& Messages() {
        static QStringList Kept;
        return Kept;
    }

private:
    static void Record(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
        if (QString::fromUtf8(Context.category) != QStringLiteral("velmora.qtevents")) return;
        Messages().append((Type == QtCriticalMsg ? QStringLiteral("critical: ") : QStringLiteral("other: ")) +
                          Text);
    }

    QtMessageHandler FPrevious = nullptr;
};

// A handler's exception, by where it must go: the adapter's callback when
// one is set; Qt's message handler, as a critical message, when none is (no
// TApplication in this program to show it), or when the callback throws
// itself. Either way the slice stops and the rest is delivered after it.
struct TExceptionRoute {
    const char* Name;
    std::function<void()> HandlerThrows;
    enum { NoCallback, RecordingCallback, ThrowingCallback } Callback;
    QStringList ToCallback;  // what() of what the callback received
    QStringList ToLog;
};

void PrintTo(const TExceptionRoute& Route, std::ostream* Out) { *Out << Route.Name; }

class PoolEventsException : public PoolEventsTest, public testing::WithParamInterface<TExceptionRoute> {};

TEST_P(PoolEventsException, GoesItsWayAndTheRestIsStillDelivered) {
    const TExceptionRoute& Route = GetParam();
    TLogRecorder Log;
    QStringList Received;
    QueueResults(5);
    ThrowInHandlerAt(2, Route.HandlerThrows);
    Events = std::make_unique<TPoolEvents>(*Pool);
    if (Route.Callback != TExceptionRoute::NoCallback) {
        const bool Throws = Route.Callback == TExceptionRoute::ThrowingCallback;
        Events->SetOnHandlerException([&Received, Throws](const std::exception_ptr& E) {
            try {
                std::rethrow_exception(E);
            } catch (const std::exception& Caught) {
                Received.append(QString::fromUtf8(Caught.what()));
            } catch (...) {
                Received.append(QStringLiteral("(not a standard exception)"));
            }
            if (Throws) throw std::runtime_error("callback failed");
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return Handled == 5 && Pool->ResultMessageQueue.Count() == 0; }))
        << Handled << " of 5 handled";
    EXPECT_EQ(Received, Route.ToCallback);
    EXPECT_EQ(TLogRecorder::Messages(), Route.ToLog);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PoolEventsException,
    testing::Values(
        TExceptionRoute{"ToTheCallback",
                        [] { throw std::runtime_error("handler failed"); },
                        TExceptionRoute::RecordingCallback,
                        {QStringLiteral("handler failed")},
                        {}},
        TExceptionRoute{"ToQtsMessageHandler",
                        [] { throw std::runtime_error("handler failed"); },
                        TExceptionRoute::NoCallback,
                        {},
                        {QStringLiteral("critical: A handler of the pool threw: handler failed")}},
        TExceptionRoute{"NotAStandardException",
                        [] { throw 42; },
                        TExceptionRoute::NoCallback,
                        {},
                        {QStringLiteral("critical: A handler of the pool threw: unknown exception")}},
        TExceptionRoute{"FromAThrowingCallbackToQtsMessageHandler",
                        [] { throw std::runtime_error("handler failed"); },
                        TExceptionRoute::ThrowingCallback,
                        {QStringLiteral("handler failed")},
                        {QStringLiteral("critical: A handler of the pool threw: callback failed")}}),
    [](const testing::TestParamInfo<TExceptionRoute>& Info) { return std::string(Info.param.Name); });

// A work group's progress callback comes at most once per slice: a removal
// between two slices settles one item, and the next slice drains the report
// of another; both settlements reach one progress call, since the slice is
// one drain of both queues.
TEST_F(PoolEventsTest, AGroupsProgressComesOncePerSlice) {
    TWorkGroup Group(*Pool);
    std::vector<TGroupCounts> Progress;
    Group.SetOnProgress([&](TWorkGroup&, const TGroupCounts& Counts) { Progress.push_back(Counts); });
    Group.AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 1; }));
    Pool->Stop();
    Group.AddWork(std::make_unique<TCounted>(2));
    ASSERT_EQ(Pool->Withdraw([](const TObject&) { return true; }), 1);
    Events = std::make_unique<TPoolEvents>(*Pool);  // posts one event for what is queued
    ASSERT_TRUE(PumpUntil([&] { return Group.Finished() && !Progress.empty(); }));
    // A slice still pending (a posted event, the zero timer) runs now.
    for (int Pass = 0; Pass < 3; ++Pass) QCoreApplication::processEvents();
    ASSERT_EQ(Progress.size(), 1U);
    EXPECT_EQ(Progress[0], (TGroupCounts{2, 1, 0, 1}));
}

}  // namespace
}  // namespace velmora::test
