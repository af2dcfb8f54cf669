// WaitForIncoming with a linger, through the whole pool: it still returns at
// once on what is queued already and at its timeout when nothing comes, it
// refuses a negative linger, it misses no arrival round after round, and a
// stream that starts while the owner sleeps is handed out by the one drain
// after the wait. The protocol behind it, on its own:
// internal/OwnerWakeUp_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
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

// Three results while the owner waits with a 500 ms linger: the first wakes
// it, and the one drain after the wait hands out all three. (Without the
// linger that drain finds the first only.) The other two are let go by the
// wake-up callback, which the worker calls once the first is queued, so they
// come at once after it, well inside the linger. The pool cannot show the
// test that the owner has looked at the queues and gone to sleep, and an
// owner that looks after the first result is queued returns at once, as it
// should; a round that ran into that is run again, a few times at most. The
// exact bounds of the linger are checked on the protocol alone
// (internal/OwnerWakeUp_test.cpp).
TEST_F(WaitLinger, AStreamIsHandedOutByOneDrainAfterTheWait) {
    constexpr auto Linger = 500ms;
    std::atomic<std::int32_t> Round{-1};
    auto Gate = [&](std::int32_t I) -> TGate& {
        return Gates[static_cast<std::size_t>(4 * Round.load() + I)];
    };
    // On the worker, after it queued a result while no wake-up was pending.
    Pool->SetWakeUpCallback([&](TObject*) {
        if (Round.load() < 0) return;
        Gate(1).Open();
        Gate(2).Open();
    });
    Pool->Start();
    bool OneDrain = false;
    for (std::int32_t R = 0; R < 5 && !OneDrain; ++R) {
        Round.store(R);
        const std::int32_t First = 4 * R;  // items First to First + 3, at their gates
        ResultIDs.clear();
        for (std::int32_t I = First; I < First + 4; ++I) Pool->AddWork(new TCounted(I));
        ASSERT_TRUE(WaitUntil([&] { return Gate(0).Entered() == 1; })) << "the worker holds the first item";
        Gate(0).Open();
        EXPECT_EQ(Pool->WaitForIncoming(test::DefaultDeadline, Linger), wrArrived);
        Pool->CheckIncomingResults();
        // The worker now holds the fourth item, so the three results are all
        // there is.
        OneDrain = ResultIDs == std::vector<std::int32_t>{First, First + 1, First + 2};
        Gate(3).Open();
        ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    }
    Pool->SetWakeUpCallback({});
    EXPECT_TRUE(OneDrain) << "no round handed out the whole stream in one drain";
}

}  // namespace
}  // namespace velmora
