// The idle signal, as the work queue uses it (WaitForItem, WakeAllWaiters):
// an Add wakes a sleeping consumer, a stop wakes them all, and nothing is
// ever left to sleep out its time-out. Every wait
// here is bounded by three times the tests' deadline: long enough that a lost
// wake-up shows as a missed deadline, never as a slow pass, and short enough
// that a consumer left asleep by a failing test still ends.
#include <velmora/pool/internal/IdleSignal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <velmora/platform/Thread.h>
#include <velmora/pool/VelmoraMessageQueue.h>
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;
using test::WaitUntil;

constexpr std::chrono::seconds WaitBound = 3 * test::DefaultDeadline;

// Waits as Waiter and tells whether the wait returned at once, that is, well
// before its bound: long before even the tests' deadline.
bool WaitReturnsAtOnce(TVelmoraMessageQueue& Queue, const TThread& Waiter) {
    const auto Began = std::chrono::steady_clock::now();
    Queue.WaitForItem(WaitBound, Waiter);
    return std::chrono::steady_clock::now() - Began < test::DefaultDeadline;
}

// A consumer as a worker is one: take what is queued, otherwise wait.
class TConsumer final : public TThread {
public:
    TConsumer(TVelmoraMessageQueue& Queue, std::int32_t Waits) : FQueue(Queue), FWaits(Waits) { Start(); }
    ~TConsumer() override {
        Terminate();
        FQueue.WakeAllWaiters();
        TerminateAndWait();
    }
    TConsumer(const TConsumer&) = delete;
    TConsumer& operator=(const TConsumer&) = delete;

    std::atomic<std::int32_t> Taken{0};
    std::atomic<std::int32_t> WaitsEnded{0};

protected:
    void Execute() override {
        while (!Terminated() && WaitsEnded < FWaits) {
            if (FQueue.Pop() != nullptr) {
                ++Taken;
                continue;
            }
            FQueue.WaitForItem(WaitBound, *this);
            ++WaitsEnded;
        }
    }

private:
    TVelmoraMessageQueue& FQueue;
    const std::int32_t FWaits;
};

TEST(IdleSignal, AddWakesAConsumerAsleepOnTheQueueEveryTime) {
    TVelmoraMessageQueue Queue;
    TCounted Item;
    TConsumer Consumer(Queue, 1000);
    for (std::int32_t Round = 1; Round <= 200; ++Round) {
        ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting() == 1; })) << "round " << Round;
        Queue.Add(&Item);
        ASSERT_TRUE(WaitUntil([&] { return Consumer.Taken == Round; })) << "lost wake-up in round " << Round;
    }
}

TEST(IdleSignal, OneAddWakesOneOfSeveralSleepers) {
    TVelmoraMessageQueue Queue;
    TCounted Item;
    std::vector<std::unique_ptr<TConsumer>> Consumers;
    for (int I = 0; I < 3; ++I) Consumers.push_back(std::make_unique<TConsumer>(Queue, 1000));
    ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting() == 3; }));

    Queue.Add(&Item);
    Queue.Add(&Item);
    auto Taken = [&] {
        std::int32_t Sum = 0;
        for (const auto& C : Consumers) Sum += C->Taken;
        return Sum;
    };
    EXPECT_TRUE(WaitUntil([&] { return Taken() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return Queue.Waiting() == 3; })) << "every consumer goes back to sleep";
}

TEST(IdleSignal, WakeAllEndsTheWaitsOfStoppingConsumersAtOnce) {
    TVelmoraMessageQueue Queue;
    std::vector<std::unique_ptr<TConsumer>> Consumers;
    for (int I = 0; I < 3; ++I) Consumers.push_back(std::make_unique<TConsumer>(Queue, 1000));
    ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting() == 3; }));

    for (const auto& C : Consumers) C->Terminate();
    Queue.WakeAllWaiters();
    for (const auto& C : Consumers) EXPECT_TRUE(WaitUntil([&] { return C->WaitsEnded == 1; }));
    EXPECT_EQ(Queue.Waiting(), 0);
}

TEST(IdleSignal, WaitOfAConsumerAlreadyToldToStopReturnsAtOnce) {
    TVelmoraMessageQueue Queue;
    TConsumer Consumer(Queue, 1000);
    ASSERT_TRUE(WaitUntil([&] { return Queue.Waiting() == 1; }));
    Consumer.Terminate();
    Queue.WakeAllWaiters();
    ASSERT_TRUE(WaitUntil([&] { return Consumer.WaitsEnded == 1; }));
    // The loop ends there; a further wait (as a worker's last pass might
    // make) must not sleep either.
    EXPECT_TRUE(WaitReturnsAtOnce(Queue, Consumer)) << "the consumer was told to stop, yet the wait slept";
}

TEST(IdleSignal, WaitReturnsAtOnceWhileAnythingIsQueuedEvenANull) {
    TVelmoraMessageQueue Queue;
    TConsumer Idle(Queue, 0);  // only a thread to wait as; it never waits itself
    Queue.Add(nullptr);
    EXPECT_TRUE(WaitReturnsAtOnce(Queue, Idle)) << "a null was queued, yet the wait slept";
    EXPECT_EQ(Queue.Count(), 1);
    EXPECT_EQ(Queue.Waiting(), 0);
}

}  // namespace
}  // namespace velmora
