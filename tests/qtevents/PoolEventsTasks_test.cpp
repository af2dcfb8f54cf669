// Typed tasks and coroutines under the adapter: a coroutine started by a
// slot resumes on the owner's thread inside a slice, a slice that settles a
// task counts as one that handed something out (Delivered), and
// WorkFinished comes after the last continuation.
#include <velmora/qtevents/PoolEvents.h>
#include <velmora/tasks/Coroutine.h>

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <cstdint>
#include <memory>
#include <vector>

#include "PoolEventsFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using PoolEventsTasks = PoolEventsTest;

TEST_F(PoolEventsTasks, ACoroutineResumesOnTheOwnersThreadAndTheBatchFinishesAfterIt) {
    Events = std::make_unique<TPoolEvents>(*Pool);
    QThread* const Owner = QThread::currentThread();
    std::vector<std::int32_t> Steps;
    std::int32_t Delivered = 0;
    bool FinishedAfterLastStep = false;
    QObject::connect(Events.get(), &TPoolEvents::Delivered, Events.get(), [&] { ++Delivered; });
    QObject::connect(Events.get(), &TPoolEvents::WorkFinished, Events.get(),
                     [&] { FinishedAfterLastStep = Steps.size() == 3; });
    auto Count = [&]() -> TFireAndForget {
        for (std::int32_t Step = 1; Step <= 3; ++Step) {
            const std::int32_t Value = co_await Async(*Pool, [Step] { return Step; });
            EXPECT_EQ(QThread::currentThread(), Owner);
            Steps.push_back(Value);
        }
    };
    Pool->Start();
    Count();
    ASSERT_TRUE(PumpUntil([&] { return FinishedAfterLastStep; }));
    EXPECT_EQ(Steps, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_GE(Delivered, 1);  // a slice may settle more than one of them
}

}  // namespace
}  // namespace velmora::test
