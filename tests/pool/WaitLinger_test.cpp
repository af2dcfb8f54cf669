// WaitForIncoming with a linger, through the whole pool: it still returns at
// once on what is queued already and at its timeout when nothing comes, it
// refuses a negative linger, it misses no arrival round after round, and a
// stream that starts while the owner sleeps is handed out by the one drain
// after the wait. The protocol behind it, on its own:
// internal/OwnerWakeUp_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PoolFixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TCounted;
using test::TGate;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// One worker. Items with an ID below Gates.size() wait at their gate; each
// answers with a result of its ID.
class WaitLinger : public test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        RecordHandledIDs();
        Pool->SetThreadWorkerCallback([this](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
            if (ID < static_cast<std::int32_t>(Gates.size())) {
                EXPECT_TRUE(Gates[static_cast<std::size_t>(ID)].Wait())
                    << "item " << ID << " was never let go";
            }
            Results = new TCounted(ID);
        });
    }

    std::array<TGate, 20> Gates;  // four per round of the stream test
};

TEST_F(WaitLinger, WhatIsQueuedAlreadyEndsTheWaitAtOnce) {
    struct TCase {
        const char* Queue;
        TVelmoraMessageQueue TVelmora2::*Member;
    };
    for (const TCase& Case :
         {TCase{"messages", &TVelmora2::MessageQueue}, TCase{"results", &TVelmora2::ResultMessageQueue}}) {
        SCOPED_TRACE(Case.Queue);
        ((*Pool).*Case.Member).Add(new TCounted(100));
        const auto Before = Clock::now();
        EXPECT_EQ(Pool->WaitForIncoming(test::DefaultDeadline, test::DefaultDeadline), wrArrived);
        EXPECT_LT(Clock::now() - Before, test::DefaultDeadline) << "it lingered on what was queued already";
        Pool->CheckIncomingMessages();
        Pool->CheckIncomingResults();
    }
    EXPECT_EQ(MessageIDs, std::vector<std::int32_t>{100});
    EXPECT_EQ(ResultIDs, std::vector<std::int32_t>{100});
}

TEST_F(WaitLinger, TheTimeoutStillHoldsWhenNothingArrives) {
    Pool->Start();
    const auto Before = Clock::now();
    EXPECT_EQ(Pool->WaitForIncoming(30ms, test::DefaultDeadline), wrTimedOut);
    const auto Took = Clock::now() - Before;
    EXPECT_GE(Took, 30ms) << "returned before its timeout";
    EXPECT_LT(Took, test::DefaultDeadline) << "a linger with nothing arrived";
}

TEST_F(WaitLinger, ANegativeLingerIsRefusedAndChangesNothing) {
    Pool->ResultMessageQueue.Add(new TCounted(7));
    try {
        (void)Pool->WaitForIncoming(1h, -1ns);
        ADD_FAILURE() << "a negative linger was accepted";
    } catch (const std::invalid_argument& Error) {
        const std::string Message = Error.what();
        EXPECT_NE(Message.find("WaitForIncoming"), std::string::npos) << Message;
        EXPECT_NE(Message.find("Linger"), std::string::npos) << Message;
    }
    EXPECT_EQ(Pool->ResultMessageQueue.Count(), 1);
    EXPECT_EQ(Pool->WaitForIncoming(0ns, 0ns), wrArrived) << "a zero linger is the plain wait";
    Pool->CheckIncomingResults();
    EXPECT_EQ(ResultIDs, std::vector<std::int32_t>{7});
}

// One item at a time, so that the owner is asleep at every arrival, with a
// linger short enough for many rounds: a missed arrival shows as a wait that
// runs into its (long) timeout.
TEST_F(WaitLinger, ALingeringOwnerMissesNoArrival) {
    constexpr std::int32_t Rounds = 500;
    for (std::int32_t Round = 0; Round < Rounds; ++Round) {
        Pool->AddWork(new TCounted(100 + Round));  // past the gates
        if (Round == 0) Pool->Start();
        while (!Pool->WorkFinished()) {
            ASSERT_EQ(Pool->WaitForIncoming(test::DefaultDeadline, 20us), wrArrived)
                << "round " << Round << ": an arrival was missed";
            Pool->CheckIncomingResults();
        }
    }
    EXPECT_EQ(ResultIDs.size(), static_cast<std::size_t>(Rounds));
}

// Three results, 20 ms apart, while the owner waits with a 500 ms linger:
// the first wakes it, and the one drain after the wait hands out all three.
// (Without the linger that drain finds the first only.) The pool cannot show
// the test that the owner has looked at the queues and gone to sleep, and an
// owner that looks after the first result is queued returns at once, as it
// should; so the releases start a while after the owner went in, and a round
// that still ran into that (or took longer than the linger to release all
// three) is run again, a few times at most. The exact bounds of the linger
// are checked on the protocol alone (internal/OwnerWakeUp_test.cpp).
TEST_F(WaitLinger, AStreamIsHandedOutByOneDrainAfterTheWait) {
    constexpr auto Linger = 500ms;
    constexpr auto Gap = 20ms;
    Pool->Start();
    bool OneDrain = false;
    for (std::int32_t Round = 0; Round < 5 && !OneDrain; ++Round) {
        const std::int32_t First = 4 * Round;  // items First to First + 3, at their gates
        ResultIDs.clear();
        for (std::int32_t I = First; I < First + 4; ++I) Pool->AddWork(new TCounted(I));
        auto Gate = [&](std::int32_t I) -> TGate& { return Gates[static_cast<std::size_t>(First + I)]; };
        ASSERT_TRUE(WaitUntil([&] { return Gate(0).Entered() == 1; })) << "the worker holds the first item";

        const Clock::time_point Waiting = Clock::now();
        std::thread Releaser([&] {
            std::this_thread::sleep_until(Waiting + Gap);  // the owner goes to sleep meanwhile, most likely
            for (std::int32_t I = 0; I < 3; ++I) {
                if (I > 0) std::this_thread::sleep_for(Gap);
                Gate(I).Open();
            }
            // A worker queues an item's result before it takes the next
            // item, so the three results are queued once it waits at the
            // fourth gate.
            EXPECT_TRUE(WaitUntil([&] { return Gate(3).Entered() == 1; }));
        });
        EXPECT_EQ(Pool->WaitForIncoming(test::DefaultDeadline, Linger), wrArrived);
        Pool->CheckIncomingResults();
        Releaser.join();
        OneDrain = ResultIDs == std::vector<std::int32_t>{First, First + 1, First + 2};
        Gate(3).Open();
        ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    }
    EXPECT_TRUE(OneDrain) << "no round handed out the whole stream in one drain";
}

}  // namespace
}  // namespace velmora
