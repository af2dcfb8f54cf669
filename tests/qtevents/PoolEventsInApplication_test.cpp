// The event-loop adapter in a program built on the window layer's
// TApplication: with no callback of its own, a handler's exception is
// reported as the window layer reports its handlers' (the application's
// OnException hook here, its error box otherwise), and the rest is still
// delivered.
#include <velmora/qtevents/PoolEvents.h>

#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "PoolEventsFixture.h"
#include "WindowTestSupport.h"

namespace velmora::test {
namespace {

TEST_F(PoolEventsTest, AThrowingHandlerIsReportedByTheApplicationAndTheRestStillDelivered) {
    TExceptionRecorder Errors;
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    Events = std::make_unique<TPoolEvents>(*Pool);
    ASSERT_TRUE(PumpUntil([&] { return Handled == 5 && Pool->ResultMessageQueue.Count() == 0; }));
    EXPECT_EQ(Errors.Messages, QStringList{QStringLiteral("handler failed")});
    ASSERT_EQ(Errors.Senders.size(), 1U);
    EXPECT_EQ(Errors.Senders[0], Pool.get());
}

}  // namespace
}  // namespace velmora::test
