// Follow-up work queued by worker callbacks: counted before the item that
// queued it is counted done, so WorkFinished() never comes true early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

// A node of a binary tree to walk: its ID is its depth.
class FollowUp : public test::PoolTest {
protected:
    static constexpr std::int32_t Depth = 11;  // 2^12 - 1 nodes
    static constexpr std::int64_t Nodes = (std::int64_t{1} << (Depth + 1)) - 1;

    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadCountManual(2);
        Pool->SetThreadWorkerCallback(
            [](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
                const std::int32_t Level = static_cast<TCounted*>(Data)->ID;
                if (Level < Depth) {
                    EXPECT_TRUE(Thread->AddWork(std::make_unique<TCounted>(Level + 1)));
                    EXPECT_TRUE(Thread->AddWork(std::make_unique<TCounted>(Level + 1)));
                }
                Results = new TCounted(Level);
            });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Handled; });
    }
    std::int64_t Handled = 0;
};

TEST_F(FollowUp, WorkFinishedWaitsForEveryNodeOfTheWalk) {
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    // Small drains, so that the owner looks at WorkFinished() often, also
    // while follow-up work is only just queued.
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults(3, std::chrono::hours(1));
        if (Pool->WorkFinished()) {
            EXPECT_EQ(Handled, Nodes) << "WorkFinished came true with follow-up work outstanding";
            return true;
        }
        EXPECT_GT(Pool->WorkLeft(), 0);
        return false;
    }));
    EXPECT_EQ(Pool->Statistics().Done, static_cast<std::uint64_t>(Nodes));
}

TEST_F(FollowUp, AClearInTheMiddleLeavesTheCounterTruthful) {
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults();
        return Handled > 100;
    }));
    Pool->Stop();
    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 0) << "nothing is queued or running after Stop and Clear";
}

// The follow-up is withdrawn while the item that queued it still runs: the
// running item keeps the counter above zero, whether or not its follow-up
// was counted yet.
TEST_F(FollowUp, WithdrawingAFollowUpBeforeItsParentIsDoneKeepsTheParentCounted) {
    TGate Queued;
    TGate Release;
    Pool->SetThreadCountManual(1);
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*&) {
        if (static_cast<TCounted*>(Data)->ID != 0) return;
        Thread->AddWork(std::make_unique<TCounted>(1));
        Queued.Open();
        Release.Wait();
    });
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    ASSERT_TRUE(Queued.Wait());
    EXPECT_EQ(Pool->Withdraw([](const TObject& Data) { return static_cast<const TCounted&>(Data).ID == 1; }),
              1);
    EXPECT_EQ(Pool->WorkLeft(), 1) << "the running parent is no longer counted";
    EXPECT_FALSE(Pool->WorkFinished());
    Release.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(Pool->WorkLeft(), 0);
}

TEST_F(FollowUp, ACancelledItemMayQueueNoFollowUp) {
    TGate Gate;
    std::atomic<bool> Refused{false};
    Pool->SetThreadCountManual(1);
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*&) {
        Gate.Wait();
        auto Child = std::make_unique<TCounted>(1);
        Refused = !Thread->AddWork(std::move(Child));
        EXPECT_FALSE(Thread->AddWork(nullptr));
    });
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    Pool->CancelAll();
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_TRUE(Refused);
}

}  // namespace
}  // namespace velmora
