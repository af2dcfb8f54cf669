// The owner's wake-up on its own, without a pool: the hook fires once until
// the next drain starts, setting it arms it afresh and waits for a call in
// progress, and the blocking wait is woken by an arrival that comes after
// it has looked. Through the whole pool: WakeUpCallback_test.cpp.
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

}  // namespace
}  // namespace velmora
