/*
 * Tests TVelmoraMessageQueue on its own: popping an empty queue, null items, freeing on Clear and
 * ClearCounting, destruction, and concurrent use by several producers and consumers. Each test
 * adds TCounted objects, some heap-allocated and some owned by the test, and checks through the
 * fixture's leak counter which of them the queue freed.
 */
#include <velmora/pool/VelmoraMessageQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <velmora/pool/Progress.h>
#include "LeakCheck.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;

class MessageQueue : public testing::Test {
protected:
    std::int64_t Alive() const { return Leaks.Alive(); }
    test::TLeakCheck Leaks;  // first, so destroyed last
    TVelmoraMessageQueue Queue;
};

TEST_F(MessageQueue, PopOnEmptyReturnsNull) {
    EXPECT_EQ(Queue.Pop(), nullptr);
    EXPECT_EQ(Queue.Count(), 0);
}

// A null is stored and counted like any item, so a null from Pop alone does not prove the queue is
// empty; Count tells the two apart.
TEST_F(MessageQueue, NullIsAnItemThatComesBackAsNull) {
    TCounted A;
    Queue.Add(nullptr);
    Queue.Add(&A);
    EXPECT_EQ(Queue.Count(), 2);
    EXPECT_EQ(Queue.Pop(), nullptr);
    EXPECT_EQ(Queue.Pop(), &A);
    EXPECT_EQ(Queue.Count(), 0);
}

// Clear deletes each non-null item and empties the queue, nulls included.
TEST_F(MessageQueue, ClearFreesOnlyTheNonNullItems) {
    Queue.Add(new TCounted);
    Queue.Add(nullptr);
    Queue.Add(new TCounted);
    Queue.Add(nullptr);
    ASSERT_EQ(Alive(), 2);
    Queue.Clear();
    EXPECT_EQ(Alive(), 0);
    EXPECT_EQ(Queue.Count(), 0);
    Queue.Clear();  // on an empty queue: nothing
    EXPECT_EQ(Queue.Count(), 0);
}

// Every item is freed, but only the two TProgress items pass the predicate, so the result is 2;
// the null is never handed to it, since it takes a reference.
TEST_F(MessageQueue, ClearCountingCountsWhatThePredicateAccepts) {
    Queue.Add(new TProgress);
    Queue.Add(new TCounted);
    Queue.Add(nullptr);
    Queue.Add(new TProgress);
    const auto IsMarker = [](const TObject& O) { return dynamic_cast<const TProgress*>(&O) != nullptr; };
    EXPECT_EQ(Queue.ClearCounting(IsMarker), 2);
    EXPECT_EQ(Alive(), 0);
}

// The destructor does not delete what is queued, which is why a stack object can be added here.
TEST_F(MessageQueue, DestroyingLeavesTheQueuedItemsAlive) {
    TCounted A;
    {
        TVelmoraMessageQueue Doomed;
        Doomed.Add(&A);
    }
    EXPECT_EQ(Alive(), 1);
}

// Several producers and consumers at once: every item comes out exactly once,
// and each producer's items come out in the order it added them.
TEST_F(MessageQueue, KeepsEachProducersOrderAcrossThreads) {
    constexpr int Producers = 3;
    constexpr int PerProducer = 20000;
    // The unique_ptrs own every item; the queue only holds raw pointers and frees nothing here.
    std::vector<std::unique_ptr<TCounted>> Items;
    for (int ID = 0; ID < Producers * PerProducer; ++ID) Items.push_back(std::make_unique<TCounted>(ID));

    std::vector<std::thread> Threads;
    for (int P = 0; P < Producers; ++P)
        Threads.emplace_back([&, P] {
            for (int I = 0; I < PerProducer; ++I)
                Queue.Add(Items[static_cast<std::size_t>(P * PerProducer + I)].get());
        });

    // The consumers take until every item has come out; a lost item would
    // keep them looking, so they give up at the deadline.
    constexpr int Consumers = 2;
    std::vector<std::vector<std::int32_t>> Seen(Consumers);
    std::atomic<int> Taken{0};
    const test::TDeadline GiveUp;
    for (int C = 0; C < Consumers; ++C)
        Threads.emplace_back([&, C] {
            // Pop returns null whenever the queue is briefly empty, so consumers keep polling
            // until the shared total is reached.
            while (Taken.load() < Producers * PerProducer) {
                if (auto* Item = static_cast<TCounted*>(Queue.Pop())) {
                    Seen[static_cast<std::size_t>(C)].push_back(Item->ID);
                    Taken.fetch_add(1);
                } else if (GiveUp.Passed()) {
                    break;
                }
            }
        });
    for (auto& T : Threads) T.join();
    ASSERT_GE(Taken.load(), Producers * PerProducer)
        << "items were lost: the consumers found the queue empty until the deadline";

    std::vector<int> TimesSeen(Producers * PerProducer, 0);
    for (const auto& Consumer : Seen) {
        std::vector<int> LastOfProducer(Producers, -1);
        for (const std::int32_t ID : Consumer) {
            ++TimesSeen[static_cast<std::size_t>(ID)];
            // IDs are grouped by producer, e.g. ID 20005 with 20000 per producer belongs to
            // producer 1; within one consumer that producer's IDs must rise.
            const int P = ID / PerProducer;
            EXPECT_GT(ID, LastOfProducer[static_cast<std::size_t>(P)]) << "out of order";
            LastOfProducer[static_cast<std::size_t>(P)] = ID;
        }
    }
    for (const int Times : TimesSeen) ASSERT_EQ(Times, 1);
    EXPECT_EQ(Queue.Count(), 0);
}

}  // namespace
}  // namespace velmora
