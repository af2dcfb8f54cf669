// A pool destroyed while a worker queues follow-up work as fast as it can:
// the work group that outlives the pool has settled everything out as
// cancelled, whatever the worker handed over meanwhile. A race, so rounds
// until a time bound (VELMORA_SOAK_SECONDS): the fault it pins showed within
// a few dozen rounds.
#include <velmora/tasks/Task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include "SoakSettings.h"
#include "TestSupport.h"

namespace velmora {
namespace {

TEST(PoolGoneRace, AFollowUpQueuedWhileThePoolGoesLeavesTheGroupsCountsWhole) {
    const test::TSoakSettings Settings = test::ReadSoakSettings("pool-gone race", 0, 3.0);
    const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(Settings.Seconds);
    for (int Round = 0; std::chrono::steady_clock::now() < GiveUp; ++Round) {
        auto Pool = std::make_unique<TVelmora2>();
        Pool->SetThreadCount(tcManual);
        Pool->SetThreadCountManual(1);
        TWorkGroup Group(*Pool);
        std::atomic<bool> Running{false};
        Submit(
            Group,
            [&Running](TTaskContext& Task) {
                Running = true;
                // Until the pool's going cancels it.
                while (Task.Submit([] {}, [](TOutcome<void>) {})) {
                }
            },
            [](TOutcome<void>) {});
        Pool->Start();
        ASSERT_TRUE(test::WaitUntil([&] { return Running.load(); })) << "the task never ran";
        Pool.reset();
        const TGroupCounts Counts = Group.Counts();
        ASSERT_EQ(Counts.Out(), 0U) << "round " << Round << ": added " << Counts.Added << ", cancelled "
                                    << Counts.Cancelled;
        ASSERT_TRUE(Group.Finished());
    }
}

}  // namespace
}  // namespace velmora
