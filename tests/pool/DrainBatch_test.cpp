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

#include "PoolFixture.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;

using DrainBatch = test::PoolTest;

void QueueMessages(TVelmoraMessageQueue& Queue, std::int32_t From, std::int32_t To) {
    for (std::int32_t ID = From; ID < To; ++ID) Queue.Add(new TCounted(ID));
}

TEST_F(DrainBatch, HandlerSeesTheItemsNotYetHandedOutStillCounted) {
    QueueMessages(Pool->MessageQueue, 0, 10);
    std::vector<std::int32_t> CountsSeen;
    Pool->SetThreadMessage([&](TObject*, TObject*&) { CountsSeen.push_back(Pool->MessageQueue.Count()); });
    Pool->CheckIncomingMessages();
    EXPECT_EQ(CountsSeen, (std::vector<std::int32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(DrainBatch, NestedDrainKeepsTheOrderWithItemsAddedMeanwhile) {
    QueueMessages(Pool->MessageQueue, 0, 5);
    bool Nested = false;
    Pool->SetThreadMessage([&](TObject*, TObject*& Message) {
        MessageIDs.push_back(static_cast<TCounted*>(Message)->ID);
        if (!Nested) {
            Nested = true;
            QueueMessages(Pool->MessageQueue, 5, 8);  // as a worker might, meanwhile
            Pool->CheckIncomingMessages();
        }
    });
    Pool->CheckIncomingMessages();
    EXPECT_EQ(MessageIDs, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(DrainBatch, ClearFromAHandlerFreesTheRestAndEndsTheDrain) {
    QueueMessages(Pool->MessageQueue, 0, 10);
    std::int32_t Calls = 0;
    Pool->SetThreadMessage([&](TObject*, TObject*&) {
        ++Calls;
        Pool->Clear();
        EXPECT_EQ(Alive(), 1) << "only the message in the handler's hands is left";
    });
    Pool->CheckIncomingMessages();
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Alive(), 0);
}

TEST_F(DrainBatch, ThrowingHandlerLeavesTheRestAheadOfLaterItems) {
    QueueMessages(Pool->MessageQueue, 0, 6);
    TObject* Kept = nullptr;
    Pool->SetThreadMessage([&](TObject*, TObject*& Message) {
        const std::int32_t ID = static_cast<TCounted*>(Message)->ID;
        if (ID == 2 && Kept == nullptr) {
            Kept = Message;  // not freed by the drain: the handler keeps it
            throw std::runtime_error("handler failed");
        }
        MessageIDs.push_back(ID);
    });
    EXPECT_THROW(Pool->CheckIncomingMessages(), std::runtime_error);
    EXPECT_EQ(Pool->MessageQueue.Count(), 3);
    QueueMessages(Pool->MessageQueue, 6, 8);
    Pool->CheckIncomingMessages();
    EXPECT_EQ(MessageIDs, (std::vector<std::int32_t>{0, 1, 3, 4, 5, 6, 7}));
    delete Kept;
}

// Across several refills (more items than one batch holds), with another
// thread popping at the same time: every item is handed out exactly once,
// and each consumer gets its share oldest first.
TEST_F(DrainBatch, DrainAndForeignPopsTakeEachItemOnce) {
    constexpr std::int32_t Items = 5000;
    QueueMessages(Pool->MessageQueue, 0, Items);
    std::atomic<bool> Done{false};
    std::vector<std::int32_t> Popped;
    std::thread Other([&] {
        while (!Done) {
            if (TObject* Item = Pool->MessageQueue.Pop()) {
                Popped.push_back(static_cast<TCounted*>(Item)->ID);
                delete Item;
            }
        }
    });
    RecordHandledIDs();
    while (Pool->MessageQueue.Count() > 0) Pool->CheckIncomingMessages();
    Done = true;
    Other.join();

    EXPECT_TRUE(std::is_sorted(MessageIDs.begin(), MessageIDs.end()));
    EXPECT_TRUE(std::is_sorted(Popped.begin(), Popped.end()));
    std::vector<std::int32_t> All = MessageIDs;
    All.insert(All.end(), Popped.begin(), Popped.end());
    std::sort(All.begin(), All.end());
    ASSERT_EQ(All.size(), static_cast<std::size_t>(Items));
    for (std::int32_t ID = 0; ID < Items; ++ID) ASSERT_EQ(All[static_cast<std::size_t>(ID)], ID);
}

// Markers of a class derived from TProgress count as markers and are freed;
// the pool's own markers may be used again, but never reach a handler and
// never outlive the pool (the fixture checks for leaks, ASan for misuse).
class TCountedMarker : public TProgress {
public:
    TCountedMarker() { ++Alive; }
    ~TCountedMarker() override { --Alive; }
    TCountedMarker(const TCountedMarker&) = delete;
    TCountedMarker& operator=(const TCountedMarker&) = delete;
    static inline std::atomic<std::int32_t> Alive{0};
};

TEST_F(DrainBatch, MarkersOfEveryKindAreCountedAndNeverHandedOut) {
    for (std::int32_t I = 0; I < 3; ++I) Pool->AddWork(new TCounted(I));
    Pool->ResultMessageQueue.Add(new TCountedMarker);
    Pool->ResultMessageQueue.Add(new TProgress);
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = std::exchange(Data, nullptr);
    });
    RecordHandledIDs();
    Pool->Start();
    EXPECT_TRUE(DrainUntil([&] { return Pool->WorkLeft() == -2; }));
    EXPECT_EQ(TCountedMarker::Alive, 0);
    std::sort(ResultIDs.begin(), ResultIDs.end());
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{0, 1, 2}));

    // A second round reuses the markers the first one handed back.
    for (std::int32_t I = 3; I < 6; ++I) Pool->AddWork(new TCounted(I));
    EXPECT_TRUE(DrainUntil([&] { return Pool->WorkLeft() == -2 && ResultIDs.size() == 6; }));
}

}  // namespace
}  // namespace velmora
