// The counter behind WorkLeft stays truthful whatever order the settings,
// Stop and Clear come in: with nothing queued and nothing running, Clear
// leaves it at zero, and later batches finish.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

class Counter : public test::PoolTest {
protected:
    void RunBatch(std::int32_t Items) {
        for (std::int32_t ID = 0; ID < Items; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] {
            Pool->CheckIncomingResults();
            return Pool->WorkMessageQueue.Count() == 0 && Pool->Statistics().Running == 0 &&
                   Pool->Statistics().Done >= DoneBefore + static_cast<std::uint64_t>(Items);
        }));
        // The last items may have been reported after the drain above: a
        // count of Done means queued, not yet handed out.
        Pool->CheckIncomingResults();
        DoneBefore += static_cast<std::uint64_t>(Items);
    }
    std::uint64_t DoneBefore = 0;
};

// Five items run without progress reports; progress is switched on before
// the Clear that should settle them.
TEST_F(Counter, ClearSettlesItemsRunWithoutProgressAfterTheSettingChanged) {
    Pool->SetReportProgress(false);
    RunBatch(5);
    EXPECT_EQ(Pool->WorkLeft(), 5) << "without progress reports the counter only rises";
    Pool->Stop();
    Pool->SetReportProgress(true);
    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 0);
    RunBatch(3);
    EXPECT_TRUE(Pool->WorkFinished()) << "a later batch never finished";
}

TEST_F(Counter, ClearSettlesThemWithoutAStopToo) {
    Pool->SetReportProgress(false);
    RunBatch(5);
    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 0);
}

// An item running with progress reports while progress is switched off and
// the queue cleared: its marker is still to come, so it stays counted and
// the counter reaches zero, not minus one, when the marker arrives.
TEST_F(Counter, ClearWithProgressSwitchedOffKeepsCountingARunningItem) {
    TGate Gate;
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*&, TObject*&) { Gate.Wait(); });
    Pool->AddWork(std::make_unique<TCounted>(0));
    Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    Pool->SetReportProgress(false);
    Pool->Clear();
    EXPECT_EQ(Pool->WorkLeft(), 1);
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(Pool->WorkLeft(), 0);
}

// Without progress reports nothing settles before Clear: the counter must
// still count follow-up work as soon as it is queued, and Clear must keep
// counting an item that is still running (and the follow-up it queued).
TEST_F(Counter, WithoutProgressFollowUpWorkCountsAtOnceAndClearKeepsARunningItem) {
    Pool->SetReportProgress(false);
    TGate Gate;
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*&) {
        if (static_cast<TCounted*>(Data)->ID != 1) return;
        Thread->AddWork(std::make_unique<TCounted>(2));
        Gate.Wait();
    });
    Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    EXPECT_EQ(Pool->WorkLeft(), 2);
    Pool->Clear();  // removes the follow-up; item 1 is still running
    EXPECT_EQ(Pool->WorkLeft(), 1);
    EXPECT_FALSE(Pool->WorkFinished());
    Gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Running == 0; }));
    Pool->Clear();
    EXPECT_TRUE(Pool->WorkFinished());
}

}  // namespace
}  // namespace velmora
