// The owner's wake-up on its own, without a pool: the hook fires once until
// the next drain starts, setting it arms it afresh and waits for a call in
// progress, the blocking wait is woken by an arrival that comes after it has
// looked, and a lingering wait sleeps on after that arrival, within its
// timeout. Through the whole pool: WakeUpCallback_test.cpp and
// WaitLinger_test.cpp.
#include <velmora/pool/internal/OwnerWakeUp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TGate;
using test::WaitUntil;

class OwnerWakeUp : public testing::Test {
protected:
    TObject Sender;
    std::atomic<std::int32_t> Calls{0};
    std::atomic<TObject*> SeenSender{nullptr};
    // Declared last, so destroyed first: its hook uses the members above.
    TOwnerWakeUp WakeUp{&Sender};

    void CountCalls() {
        WakeUp.SetHook([this](TObject* From) {
            SeenSender = From;
            Calls.fetch_add(1);
        });
    }
};

TEST_F(OwnerWakeUp, TheHookFiresOnceUntilADrainStarts) {
    CountCalls();
    for (int I = 0; I < 3; ++I) WakeUp.Arrived();
    EXPECT_EQ(Calls, 1) << "a burst costs one call";
    EXPECT_EQ(SeenSender, &Sender);
    WakeUp.DrainStarting();
    WakeUp.Arrived();
    WakeUp.Arrived();
    EXPECT_EQ(Calls, 2) << "a drain arms the hook again";
}

TEST_F(OwnerWakeUp, SettingTheHookArmsItAfreshAndUnsettingSilencesIt) {
    CountCalls();
    WakeUp.Arrived();
    ASSERT_EQ(Calls, 1);
    CountCalls();  // a new hook, no drain since the last call
    WakeUp.Arrived();
    EXPECT_EQ(Calls, 2);
    WakeUp.SetHook({});
    WakeUp.DrainStarting();
    WakeUp.Arrived();
    EXPECT_EQ(Calls, 2);
}

TEST_F(OwnerWakeUp, AThrowingHookIsDroppedAndStillCountsAsFired) {
    WakeUp.SetHook([this](TObject*) {
        Calls.fetch_add(1);
        throw std::runtime_error("hook failed");
    });
    WakeUp.Arrived();  // noexcept: an escaping exception would end the test run
    WakeUp.Arrived();
    EXPECT_EQ(Calls, 1);
    WakeUp.DrainStarting();
    WakeUp.Arrived();
    EXPECT_EQ(Calls, 2);
}

// Once SetHook returns, the old hook is not running: the owner may then
// destroy whatever it used.
TEST_F(OwnerWakeUp, SettingTheHookWaitsForACallInProgress) {
    TGate Release;
    std::atomic<bool> InHook{false};
    WakeUp.SetHook([&](TObject*) {
        InHook = true;
        Release.Wait();
        InHook = false;
    });
    std::thread Worker([&] { WakeUp.Arrived(); });
    ASSERT_TRUE(WaitUntil([&] { return InHook.load(); }));
    std::thread Opener([&] { Release.Open(); });
    WakeUp.SetHook({});
    EXPECT_FALSE(InHook) << "the old hook was still running";
    Opener.join();
    Worker.join();
}

TEST_F(OwnerWakeUp, TheWaitReturnsAtOnceWhenSomethingIsQueued) {
    EXPECT_TRUE(WakeUp.Wait(std::chrono::hours(1), [] { return true; }));
}

TEST_F(OwnerWakeUp, TheWaitTimesOutWhenNothingArrives) {
    WakeUp.Arrived();  // before the wait: nobody was waiting, nothing is kept
    const auto Before = std::chrono::steady_clock::now();
    EXPECT_FALSE(WakeUp.Wait(30ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - Before, 30ms) << "returned before its timeout";
}

// The arrival comes after the waiter has announced itself and looked at the
// queues (the HasIncoming call), the window where a wake-up could be lost.
TEST_F(OwnerWakeUp, AnArrivalAfterTheWaiterLookedWakesIt) {
    for (int Round = 0; Round < 200; ++Round) {
        TGate Looked;
        std::thread Worker([&] {
            ASSERT_TRUE(Looked.Wait());
            WakeUp.Arrived();
        });
        EXPECT_TRUE(WakeUp.Wait(test::DefaultDeadline,
                                [&] {
                                    Looked.Open();
                                    return false;
                                }))
            << "round " << Round << ": the arrival was missed";
        Worker.join();
    }
}

// The lingering wait. Its bounds are checked from below only ("not before"),
// which holds however slow the machine is; a wait that sleeps for the whole
// of a long Linger or Timeout shows as one that took DefaultDeadline or more.
using Clock = std::chrono::steady_clock;

TEST_F(OwnerWakeUp, ALingeringWaitReturnsAtOnceWhenSomethingIsQueued) {
    const auto Before = Clock::now();
    EXPECT_TRUE(WakeUp.Wait(test::DefaultDeadline, test::DefaultDeadline, [] { return true; }));
    EXPECT_LT(Clock::now() - Before, test::DefaultDeadline) << "it lingered on what was queued already";
}

TEST_F(OwnerWakeUp, ALingeringWaitTimesOutWhenNothingArrives) {
    const auto Before = Clock::now();
    EXPECT_FALSE(WakeUp.Wait(30ms, test::DefaultDeadline, [] { return false; }));
    const auto Took = Clock::now() - Before;
    EXPECT_GE(Took, 30ms) << "returned before its timeout";
    EXPECT_LT(Took, test::DefaultDeadline) << "a linger with nothing arrived";
}

// Two arrivals in a row: the first wakes the owner, the second must not end
// its linger (it finds nobody waiting), so the wait returns no sooner than
// Linger after the first.
TEST_F(OwnerWakeUp, ALingeringWaitSleepsOnAfterTheFirstArrival) {
    constexpr auto Linger = 100ms;
    Clock::time_point FirstArrival;
    TGate Looked;
    std::thread Worker([&] {
        ASSERT_TRUE(Looked.Wait());
        FirstArrival = Clock::now();  // before the arrival, so no later than the wake-up
        WakeUp.Arrived();
        WakeUp.Arrived();
    });
    std::int32_t Looks = 0;
    EXPECT_TRUE(WakeUp.Wait(test::DefaultDeadline, Linger, [&] {
        ++Looks;
        Looked.Open();
        return false;
    }));
    const auto Returned = Clock::now();
    Worker.join();
    EXPECT_GE(Returned - FirstArrival, Linger) << "the linger was cut short";
    EXPECT_LT(Returned - FirstArrival, test::DefaultDeadline);
    EXPECT_EQ(Looks, 1) << "the queues are looked at once, before the wait";
}

// A Linger longer than what is left of the Timeout ends at the Timeout.
TEST_F(OwnerWakeUp, ALingerEndsAtTheTimeout) {
    constexpr auto Timeout = 50ms;
    TGate Looked;
    std::thread Worker([&] {
        ASSERT_TRUE(Looked.Wait());
        WakeUp.Arrived();
    });
    const auto Before = Clock::now();
    EXPECT_TRUE(WakeUp.Wait(Timeout, test::DefaultDeadline, [&] {
        Looked.Open();
        return false;
    })) << "the arrival was missed";
    const auto Took = Clock::now() - Before;
    Worker.join();
    EXPECT_GE(Took, Timeout) << "the linger ended before the timeout";
    EXPECT_LT(Took, test::DefaultDeadline) << "it lingered past its timeout";
}

// Round after round, as an owner's loop runs: a linger leaves the wait armed
// for the next round, and an arrival after the look is never missed.
TEST_F(OwnerWakeUp, ALingeringWaitMissesNoArrival) {
    for (int Round = 0; Round < 200; ++Round) {
        TGate Looked;
        std::thread Worker([&] {
            ASSERT_TRUE(Looked.Wait());
            WakeUp.Arrived();
        });
        EXPECT_TRUE(WakeUp.Wait(test::DefaultDeadline, 50us,
                                [&] {
                                    Looked.Open();
                                    return false;
                                }))
            << "round " << Round << ": the arrival was missed";
        Worker.join();
    }
}

}  // namespace
}  // namespace velmora
