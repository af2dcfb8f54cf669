// The statistics snapshot, and the names the workers carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "PoolFixture.h"
#include "ThreadName.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

using Statistics = test::PoolTest;

TEST_F(Statistics, ASnapshotTellsQueuedRunningDoneErrorsCancelledAndWorkers) {
    TGate Gate;
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*& Data, TObject*&) {
        const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
        if (ID < 2) Gate.Wait();
        if (ID == 2) throw std::runtime_error("item 2 failed");
    });
    for (std::int32_t ID = 0; ID < 10; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 2; }));
    TVelmoraStatistics Now = Pool->Statistics();
    EXPECT_EQ(Now.Workers, 2);
    EXPECT_EQ(Now.Running, 2);
    EXPECT_EQ(Now.Queued, 8);
    EXPECT_EQ(Now.Done, 0u);

    EXPECT_EQ(Pool->Withdraw([](const TObject& Data) { return static_cast<const TCounted&>(Data).ID >= 8; }),
              2);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Running == 0; }));
    Pool->Stop();
    Now = Pool->Statistics();
    EXPECT_EQ(Now.Workers, 0);
    EXPECT_EQ(Now.Queued, 0);
    EXPECT_EQ(Now.Done, 8u) << "the counts of stopped workers are kept";
    EXPECT_EQ(Now.Errors, 1u);
    EXPECT_EQ(Now.Cancelled, 2u);
}

// An item counts done in the same locked step as its report is queued: an
// owner that has drained the item's marker finds it counted, even while the
// worker has not come back from reporting. The wake-up callback, which runs
// after the report is queued, holds the worker there.
class StatisticsWhileReporting : public test::PoolTest {
protected:
    void TearDown() override {
        Gate.Open();
        PoolTest::TearDown();
    }
    TGate Gate;  // outlives the pool, which TearDown destroys
};

TEST_F(StatisticsWhileReporting, AnItemDrainedIsCountedDone) {
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*&, TObject*&) {});
    Pool->SetWakeUpCallback([this](TObject*) { Gate.Wait(); });
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    Pool->CheckIncomingResults();
    ASSERT_TRUE(Pool->WorkFinished());
    EXPECT_EQ(Pool->Statistics().Done, 1u) << "WorkFinished came true before the item counted done";
}

TEST_F(Statistics, AreTheOwnersOnly) {
    std::thread([&] { EXPECT_THROW(Pool->Statistics(), std::logic_error); }).join();
}

// Each worker carries the prefix and its index, cut to what Linux keeps (on
// every system, so that the names are the same everywhere).
TEST_F(Statistics, WorkersAreNamedAfterThePrefixAndTheirIndex) {
    if (!test::CurrentThreadName()) GTEST_SKIP() << "this system shows no thread names";
    struct Row {
        const char* Prefix;
        std::set<std::string> Names;
    };
    for (const Row& R : {Row{"tiles", {"tiles0", "tiles1"}},
                         Row{"a-very-long-prefix", {"a-very-long-pr0", "a-very-long-pr1"}}}) {
        SCOPED_TRACE(R.Prefix);
        std::mutex Lock;
        std::set<std::string> Seen;
        Pool->SetThreadCountManual(2);
        Pool->SetThreadNamePrefix(R.Prefix);
        Pool->SetThreadStartCallback([&](TVelmoraThread*, TObject*) {
            const std::string Name = test::CurrentThreadName().value_or("(unnamed)");
            std::lock_guard Guard(Lock);
            Seen.insert(Name);
        });
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard Guard(Lock);
            return Seen.size() == 2;
        }));
        Pool->Stop();
        EXPECT_EQ(Seen, R.Names);
    }
}

}  // namespace
}  // namespace velmora
