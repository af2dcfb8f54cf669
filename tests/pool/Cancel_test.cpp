// Cancelling: CancelAll and Withdraw never block the owner, free each
// removed item once, keep the counter right, and never hand a removed item
// to a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LeakCheck.h"
#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

// One worker; item 0 holds it at a gate, so the rest stay queued until the
// test opens the gate.
class Cancel : public test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadWorkerCallback(
            [this](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
                const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
                Taken.push_back(ID);  // one worker: no race
                if (ID == 0) {
                    Gate.Wait();
                    SawCancelled = Thread->Cancelled();
                }
                Results = new TCounted(ID);
            });
        RecordHandledIDs();
        for (std::int32_t ID = 0; ID < 10; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
        BeforeStart();
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    }
    void TearDown() override {
        Gate.Open();
        PoolTest::TearDown();
    }
    // For a fixture that needs settings the workers copy at Start.
    virtual void BeforeStart() {}
    TGate Gate;
    std::vector<std::int32_t> Taken;  // by the worker, read after it is done
    std::atomic<bool> SawCancelled{false};
};

TEST_F(Cancel, CancelAllReturnsAtOnceAndTheCounterComesToZeroByItself) {
    // The worker is held at the gate: a CancelAll that waited for it would
    // not return before the test opens the gate.
    EXPECT_EQ(Pool->CancelAll(), 9);
    EXPECT_EQ(Pool->WorkLeft(), 1) << "the running item stays counted";
    EXPECT_EQ(Alive(), 1) << "the nine queued items are freed";
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_TRUE(SawCancelled) << "the running callback could not see the cancel";
    EXPECT_TRUE(ResultIDs.empty()) << "a cancelled item's result turned up after the cancel";
    EXPECT_EQ(Pool->Statistics().Cancelled, 9u);
}

// With AutoFreeResults off the pool never frees a result, so dropping the
// cancelled item's result would leak it: it reaches the handler instead,
// whose application owns it (the fixture counts what is left alive).
class CancelKeepingResults : public Cancel {
protected:
    void BeforeStart() override {
        Pool->SetAutoFreeResults(false);
        Pool->SetThreadResultsCallback([this](TObject*, TObject*& Results) {
            ResultIDs.push_back(static_cast<TCounted*>(Results)->ID);
            delete std::exchange(Results, nullptr);
        });
    }
};

TEST_F(CancelKeepingResults, ACancelledItemsResultReachesTheHandler) {
    EXPECT_EQ(Pool->CancelAll(), 9);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_TRUE(SawCancelled);
    EXPECT_EQ(ResultIDs, std::vector<std::int32_t>{0}) << "the cancelled item's result was lost";
}

TEST_F(Cancel, WorkAddedAfterACancelRunsAsUsual) {
    Pool->CancelAll();
    Pool->AddWork(std::make_unique<TCounted>(42));
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(ResultIDs, std::vector<std::int32_t>{42});
}

struct WithdrawRow {
    const char* Name;
    bool AutoFreeData;
};
void PrintTo(const WithdrawRow& Row, std::ostream* Out) { *Out << Row.Name; }

class Withdraw : public Cancel, public testing::WithParamInterface<WithdrawRow> {};

TEST_P(Withdraw, RemovesWhatThePredicatePicksAndNothingElse) {
    Pool->SetAutoFreeData(GetParam().AutoFreeData);
    std::vector<TObject*> Picked;
    const std::int32_t Removed = Pool->Withdraw([&](const TObject& Data) {
        const bool Even = static_cast<const TCounted&>(Data).ID % 2 == 0;
        if (Even) Picked.push_back(const_cast<TObject*>(&Data));
        return Even;
    });
    EXPECT_EQ(Removed, 4);  // 2, 4, 6, 8; item 0 is running
    EXPECT_EQ(Pool->WorkLeft(), 6);
    EXPECT_EQ(Alive(), GetParam().AutoFreeData ? 6 : 10);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(Taken, (std::vector<std::int32_t>{0, 1, 3, 5, 7, 9})) << "a withdrawn item reached a worker";
    if (!GetParam().AutoFreeData) {
        // Not the pool's to free: the application frees what it withdrew,
        // and what the workers left (AutoFreeData is off for them too).
        for (TObject* Item : Picked) delete Item;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Withdraw,
                         testing::Values(WithdrawRow{"PoolFreesThem", true},
                                         WithdrawRow{"CallerOwnsThem", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Cancel, AWithdrawWhosePredicateThrowsRemovesNothing) {
    EXPECT_THROW(Pool->Withdraw([](const TObject& Data) {
        if (static_cast<const TCounted&>(Data).ID == 5) throw std::runtime_error("predicate failed");
        return true;
    }),
                 std::runtime_error);
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 9);
    EXPECT_EQ(Pool->WorkLeft(), 10);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(Taken, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(Cancel, AWithdrawWithoutAPredicateIsRefused) {
    EXPECT_THROW(Pool->Withdraw({}), std::invalid_argument);
    EXPECT_EQ(Pool->WorkLeft(), 10);
}

// A worker that is between two items when the owner cancels and adds more:
// the new item was added after the cancel and must run as usual. Many
// rounds, so that the cancel often falls between a worker's takes.
TEST(CancelRace, WorkAddedAfterACancelIsNeverCancelled) {
    const test::TLeakCheck Leaks;
    {
        TVelmora2 Pool;
        Pool.SetThreadCount(tcManual);
        Pool.SetThreadCountManual(2);
        std::atomic<std::int32_t> CancelledLater{0};
        Pool.SetThreadWorkerCallback(
            [&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
                const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
                if (ID == 1 && Thread->Cancelled()) CancelledLater.fetch_add(1);
                Results = new TCounted(ID);
            });
        std::int32_t LaterResults = 0;
        Pool.SetThreadResultsCallback([&](TObject*, TObject*& Results) {
            if (static_cast<TCounted*>(Results)->ID == 1) ++LaterResults;
        });
        Pool.Start();
        constexpr std::int32_t Rounds = 3000;
        for (std::int32_t Round = 0; Round < Rounds; ++Round) {
            Pool.AddWork(std::make_unique<TCounted>(0));
            Pool.CancelAll();
            Pool.AddWork(std::make_unique<TCounted>(1));  // after the cancel
            ASSERT_TRUE(WaitUntil([&] {
                Pool.CheckIncomingResults();
                return Pool.WorkFinished();
            }));
        }
        EXPECT_EQ(CancelledLater, 0) << "work added after CancelAll ran as cancelled";
        EXPECT_EQ(LaterResults, Rounds) << "results of work added after CancelAll were dropped";
    }
}

// Two workers race the owner, who withdraws as they take: every item is
// taken or withdrawn, exactly once, and the counter ends at zero.
TEST(CancelRace, EveryItemIsTakenOrWithdrawnExactlyOnce) {
    const test::TLeakCheck Leaks;
    {
        TVelmora2 Pool;
        Pool.SetThreadCount(tcManual);
        Pool.SetThreadCountManual(2);
        std::atomic<std::int64_t> TakenCount{0};
        Pool.SetThreadWorkerCallback(
            [&](TVelmoraThread*, TObject*, TObject*&, TObject*&) { TakenCount.fetch_add(1); });
        Pool.Start();
        std::int64_t Withdrawn = 0;
        constexpr std::int32_t Rounds = 200;
        constexpr std::int32_t PerRound = 500;
        for (std::int32_t Round = 0; Round < Rounds; ++Round) {
            for (std::int32_t I = 0; I < PerRound; ++I) Pool.AddWork(std::make_unique<TCounted>(I));
            Withdrawn += Pool.Withdraw(
                [](const TObject& Data) { return static_cast<const TCounted&>(Data).ID % 3 == 0; });
            if (Round % 10 == 9) Withdrawn += Pool.CancelAll();
            Pool.CheckIncomingResults();
        }
        ASSERT_TRUE(WaitUntil([&] {
            Pool.CheckIncomingResults();
            return Pool.WorkFinished();
        }));
        EXPECT_EQ(TakenCount + Withdrawn, std::int64_t{Rounds} * PerRound);
    }
}

}  // namespace
}  // namespace velmora
