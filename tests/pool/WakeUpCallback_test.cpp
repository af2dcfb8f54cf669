// Waking the owner without polling, through the whole pool
// (SetWakeUpCallback, WaitForIncoming): the wake-up callback and the
// blocking wait lose no arrival, the callback fires once per drain and not
// once per result, and changing it never races a call in progress. The
// protocol behind them, on its own: internal/OwnerWakeUp_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "PoolFixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TCounted;
using test::TGate;
using test::WaitUntil;

// What an event loop does with the callback, in miniature: the callback
// (on a worker) raises a flag; the owner sleeps until the flag is up.
class TWakeUpFlag {
public:
    void Raise() {
        Calls.fetch_add(1);
        {
            std::lock_guard Lock(FLock);
            FRaised = true;
        }
        FChanged.notify_one();
    }
    // False when nothing raised it before the deadline.
    bool WaitAndLower(std::chrono::milliseconds Deadline = test::DefaultDeadline) {
        std::unique_lock Lock(FLock);
        if (!FChanged.wait_for(Lock, Deadline, [this] { return FRaised; })) return false;
        FRaised = false;
        return true;
    }
    std::atomic<std::int64_t> Calls{0};

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FRaised = false;
};

class WakeUpCallback : public test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadCountManual(2);
        Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            Results = new TCounted(static_cast<TCounted*>(Data)->ID);
        });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Handled; });
    }
    void AddItems(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->AddWork(new TCounted(ID));
    }
    std::int64_t Handled = 0;  // owner's thread only
    // What the callbacks touch lives in the fixture, so that it outlives the
    // pool, which the fixture destroys first.
    TWakeUpFlag Flag;
    std::atomic<std::int32_t> Calls{0};
    TGate Gate;
    std::atomic<bool> InCallback{false};
};

// Only the callback drives the drains, each with a small budget, as the
// event-loop adapter does: a lost wake-up leaves the owner asleep with
// results queued, and the deadline fails the test.
TEST_F(WakeUpCallback, TheCallbackAloneDeliversEveryResult) {
    constexpr std::int32_t Items = 50000;
    Pool->SetWakeUpCallback([this](TObject*) { Flag.Raise(); });
    AddItems(Items);
    Pool->Start();
    std::int64_t Drains = 0;
    while (!Pool->WorkFinished()) {
        ASSERT_TRUE(Flag.WaitAndLower()) << "no wake-up with " << Pool->WorkLeft() << " items outstanding";
        do {
            ++Drains;
        } while (Pool->CheckIncomingResults(64, 1ms));
    }
    EXPECT_EQ(Handled, Items);
    // After a call, the next comes only once a drain has started. How many
    // drains that takes depends on how the threads were scheduled, so the
    // bound is the drains, not a share of the items.
    EXPECT_LE(Flag.Calls, Drains + 1) << "the callback fired more often than the owner drained";
}

TEST_F(WakeUpCallback, ABurstFiresTheCallbackOnceUntilTheNextDrain) {
    constexpr std::int32_t Items = 2000;
    Pool->SetWakeUpCallback([this](TObject*) { Calls.fetch_add(1); });
    AddItems(Items);
    Pool->Start();
    // Every marker and result is queued; nobody has drained.
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 2 * Items; }));
    EXPECT_EQ(Calls, 1);

    Pool->CheckIncomingResults();
    EXPECT_TRUE(Pool->WorkFinished());
    AddItems(1);
    ASSERT_TRUE(WaitUntil([&] { return Calls == 2; })) << "a drain re-arms the callback";
    Pool->CheckIncomingResults();
}

TEST_F(WakeUpCallback, WhatIsQueuedForTheOwnerFiresIt) {
    // A message alone, and a marker without a result, wake the owner too.
    Pool->SetWakeUpCallback([this](TObject*) { Flag.Raise(); });
    Pool->SetThreadWorkerCallback(
        [](TVelmoraThread* Thread, TObject*, TObject*&, TObject*&) { Thread->SendMessage(new TCounted); });
    Pool->SetThreadMessage([](TObject*, TObject*&) {});
    AddItems(1);
    Pool->Start();
    ASSERT_TRUE(Flag.WaitAndLower());
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingMessages();
        Pool->CheckIncomingResults();
        return Pool->WorkFinished() && Pool->MessageQueue.Count() == 0;
    }));
}

TEST_F(WakeUpCallback, AThrowingCallbackIsDroppedAndTheWorkersGoOn) {
    Pool->SetWakeUpCallback([this](TObject*) {
        Calls.fetch_add(1);
        throw std::runtime_error("callback failed");
    });
    AddItems(10);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults();
        return Pool->WorkFinished();
    }));
    EXPECT_EQ(Handled, 10);
    EXPECT_GE(Calls, 1);
}

// Once SetWakeUpCallback returns, the old callback is not running: the
// owner may then destroy whatever it used.
TEST_F(WakeUpCallback, ReplacingTheCallbackWaitsForACallInProgress) {
    Pool->SetWakeUpCallback([this](TObject*) {
        InCallback = true;
        Gate.Wait();
        InCallback = false;
    });
    AddItems(1);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return InCallback.load(); }));
    std::thread Opener([&] { Gate.Open(); });
    Pool->SetWakeUpCallback({});
    EXPECT_FALSE(InCallback) << "the old callback was still running";
    Opener.join();
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults();
        return Pool->WorkFinished();
    }));
}

TEST_F(WakeUpCallback, AnUnsetCallbackIsNeverCalled) {
    Pool->SetWakeUpCallback([this](TObject*) { Calls.fetch_add(1); });
    Pool->SetWakeUpCallback({});
    AddItems(100);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults();
        return Pool->WorkFinished();
    }));
    EXPECT_EQ(Calls, 0);
}

TEST_F(WakeUpCallback, TheWaitTimesOutWhenNothingArrives) {
    const auto Before = std::chrono::steady_clock::now();
    EXPECT_EQ(Pool->WaitForIncoming(30ms), wrTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - Before, 30ms) << "returned before its timeout";
}

TEST_F(WakeUpCallback, TheWaitReturnsAtOnceWhenSomethingIsQueued) {
    Pool->ResultMessageQueue.Add(new TCounted);
    EXPECT_EQ(Pool->WaitForIncoming(std::chrono::hours(1)), wrArrived);
    Pool->CheckIncomingResults();
}

// One item at a time, so that the owner is asleep at every arrival: a
// missed one shows as a wait that runs into its (long) timeout.
TEST_F(WakeUpCallback, TheWaitMissesNoArrival) {
    for (std::int32_t Round = 0; Round < 2000; ++Round) {
        Pool->AddWork(new TCounted(Round));
        if (Round == 0) Pool->Start();
        while (!Pool->WorkFinished()) {
            ASSERT_EQ(Pool->WaitForIncoming(test::DefaultDeadline), wrArrived)
                << "round " << Round << ": an arrival was missed";
            Pool->CheckIncomingResults();
        }
    }
    EXPECT_EQ(Handled, 2000);
}

}  // namespace
}  // namespace velmora
