// The drains take queued items in batches, one lock per batch. Items of a
// batch not yet handed out must stay queued in every observable way: counted,
// first in line, cleared by Clear, taken by a nested drain or by another
// thread's Pop, and never handed out twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "CountedMarker.h"
#include "DrainKinds.h"
#include "LeakCheck.h"
#include "PoolFixture.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::IDOf;
using test::TCounted;

void QueueCounted(TVelmoraMessageQueue& Queue, std::int32_t From, std::int32_t To) {
    for (std::int32_t ID = From; ID < To; ++ID) Queue.Add(new TCounted(ID));
}

// Both drains take their items through the same batches.
class DrainBatch : public test::DrainTest {};

TEST_P(DrainBatch, HandlerSeesTheItemsNotYetHandedOutStillCounted) {
    QueueCounted(Queue(), 0, 10);
    std::vector<std::int32_t> CountsSeen;
    SetHandler([&](TObject*, TObject*&) { CountsSeen.push_back(Queue().Count()); });
    RunDrain();
    EXPECT_EQ(CountsSeen, (std::vector<std::int32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_P(DrainBatch, NestedDrainKeepsTheOrderWithItemsAddedMeanwhile) {
    QueueCounted(Queue(), 0, 5);
    std::vector<std::int32_t> Seen;
    bool Nested = false;
    SetHandler([&](TObject*, TObject*& Obj) {
        Seen.push_back(IDOf(Obj));
        if (!Nested) {
            Nested = true;
            QueueCounted(Queue(), 5, 8);  // as a worker might, meanwhile
            RunDrain();
        }
    });
    RunDrain();
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_P(DrainBatch, ClearFromAHandlerFreesTheRestAndEndsTheDrain) {
    QueueCounted(Queue(), 0, 10);
    std::int32_t Calls = 0;
    SetHandler([&](TObject*, TObject*&) {
        ++Calls;
        Pool->Clear();
        EXPECT_EQ(Alive(), 1) << "only the object in the handler's hands is left";
    });
    RunDrain();
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Alive(), 0);
}

TEST_P(DrainBatch, ThrowingHandlerLeavesTheRestAheadOfLaterItems) {
    QueueCounted(Queue(), 0, 6);
    std::vector<std::int32_t> Seen;
    TObject* Kept = nullptr;
    SetHandler([&](TObject*, TObject*& Obj) {
        const std::int32_t ID = IDOf(Obj);
        if (ID == 2 && Kept == nullptr) {
            Kept = Obj;  // not freed by the drain: the handler keeps it
            throw std::runtime_error("handler failed");
        }
        Seen.push_back(ID);
    });
    EXPECT_THROW(RunDrain(), std::runtime_error);
    EXPECT_EQ(Queue().Count(), 3);
    QueueCounted(Queue(), 6, 8);
    RunDrain();
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 3, 4, 5, 6, 7}));
    delete Kept;
}

// Across several refills (more items than one batch holds), with another
// thread popping at the same time: every item is handed out exactly once,
// and each consumer gets its share oldest first.
TEST_P(DrainBatch, DrainAndForeignPopsTakeEachItemOnce) {
    constexpr std::int32_t Items = 5000;
    QueueCounted(Queue(), 0, Items);
    std::atomic<bool> Done{false};
    std::vector<std::int32_t> Popped;
    TVelmoraMessageQueue& Shared = Queue();
    std::thread Other([&] {
        while (!Done) {
            if (TObject* Item = Shared.Pop()) {
                Popped.push_back(IDOf(Item));
                delete Item;
            }
        }
    });
    std::vector<std::int32_t> Drained;
    SetHandler([&](TObject*, TObject*& Obj) { Drained.push_back(IDOf(Obj)); });
    const test::TDeadline GiveUp;
    while (Shared.Count() > 0 && !GiveUp.Passed()) RunDrain();
    const std::int32_t Left = Shared.Count();
    Done = true;
    Other.join();
    ASSERT_EQ(Left, 0) << "the drains left items queued until the deadline";

    EXPECT_TRUE(std::is_sorted(Drained.begin(), Drained.end()));
    EXPECT_TRUE(std::is_sorted(Popped.begin(), Popped.end()));
    std::vector<std::int32_t> All = Drained;
    All.insert(All.end(), Popped.begin(), Popped.end());
    std::sort(All.begin(), All.end());
    ASSERT_EQ(All.size(), static_cast<std::size_t>(Items));
    for (std::int32_t ID = 0; ID < Items; ++ID) ASSERT_EQ(All[static_cast<std::size_t>(ID)], ID);
}

INSTANTIATE_TEST_SUITE_P(BothDrains, DrainBatch, test::EachDrain, test::DrainName);

// Markers of a class derived from TProgress count as markers and are freed;
// the pool's own markers may be used again, but never reach a handler and
// never outlive the pool (the leak checks, for markers and for the rest;
// ASan for misuse).
class ResultDrainBatch : public test::PoolTest {
protected:
    test::TLeakCheck MarkerLeaks{"markers", test::TCountedMarker::Alive};
};

TEST_F(ResultDrainBatch, MarkersOfEveryKindAreCountedAndNeverHandedOut) {
    for (std::int32_t I = 0; I < 3; ++I) Pool->AddWork(new TCounted(I));
    Pool->ResultMessageQueue.Add(new test::TCountedMarker);
    Pool->ResultMessageQueue.Add(new TProgress);
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = std::exchange(Data, nullptr);
    });
    RecordHandledIDs();
    Pool->Start();
    EXPECT_TRUE(DrainUntil([&] { return Pool->WorkLeft() == -2; }));
    EXPECT_EQ(MarkerLeaks.Alive(), 0);
    std::sort(ResultIDs.begin(), ResultIDs.end());
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{0, 1, 2}));

    // A second round reuses the markers the first one handed back.
    for (std::int32_t I = 3; I < 6; ++I) Pool->AddWork(new TCounted(I));
    EXPECT_TRUE(DrainUntil([&] { return Pool->WorkLeft() == -2 && ResultIDs.size() == 6; }));
}

}  // namespace
}  // namespace velmora
