// The front batch on its own: what a refill moves, the order of claims, and
// that concurrent claims hand out each item exactly once.
#include <velmora/pool/internal/FrontBatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;

// Items 0..N-1, owned by the test; the batch and the list only hold them.
std::vector<std::unique_ptr<TCounted>> MakeItems(std::int32_t N) {
    std::vector<std::unique_ptr<TCounted>> Items;
    for (std::int32_t ID = 0; ID < N; ++ID) Items.push_back(std::make_unique<TCounted>(ID));
    return Items;
}

struct RefillRow {
    std::int32_t Queued;
    std::int32_t Moved;  // what one refill sets apart
};
void PrintTo(const RefillRow& Row, std::ostream* Out) { *Out << Row.Queued << " queued"; }

class FrontBatchRefill : public testing::TestWithParam<RefillRow> {};

TEST_P(FrontBatchRefill, MovesTheOldestItemsUpToItsCapacityAndHandsThemOutInOrder) {
    const RefillRow Row = GetParam();
    auto Items = MakeItems(Row.Queued);
    TObjectQueue List;
    TCriticalSection Lock;
    TFrontBatch Batch;
    for (auto& Item : Items) List.Push(Item.get());

    TObject* Claimed = nullptr;
    EXPECT_FALSE(Batch.Claim(Claimed)) << "a new batch is used up";
    {
        TCriticalSectionGuard Guard(Lock);
        Batch.Refill(List, Lock);
        EXPECT_EQ(Batch.Size(Lock), static_cast<std::uint64_t>(Row.Moved));
    }
    EXPECT_EQ(List.Count(), Row.Queued - Row.Moved) << "the rest stays in the list, in order";
    for (std::int32_t ID = 0; ID < Row.Moved; ++ID) {
        ASSERT_TRUE(Batch.Claim(Claimed));
        EXPECT_EQ(static_cast<TCounted*>(Claimed)->ID, ID);
    }
    EXPECT_FALSE(Batch.Claim(Claimed));
    if (List.Count() > 0) {
        EXPECT_EQ(static_cast<TCounted*>(List.Pop())->ID, Row.Moved);
    }
}

constexpr auto Capacity = static_cast<std::int32_t>(TFrontBatch::Capacity);
INSTANTIATE_TEST_SUITE_P(Sizes, FrontBatchRefill,
                         testing::Values(RefillRow{0, 0}, RefillRow{1, 1},
                                         RefillRow{Capacity - 1, Capacity - 1}, RefillRow{Capacity, Capacity},
                                         RefillRow{Capacity + 5, Capacity}));

// Two claimers race through many refills, as workers and drains do: every
// item is handed out once, and each claimer sees the items in queue order.
TEST(FrontBatch, ConcurrentClaimsHandOutEveryItemOnceAndInOrder) {
    constexpr std::int32_t Total = 20 * Capacity + 7;
    auto Items = MakeItems(Total);
    TObjectQueue List;
    TCriticalSection Lock;
    TFrontBatch Batch;
    for (auto& Item : Items) List.Push(Item.get());

    std::vector<std::vector<std::int32_t>> Seen(2);
    std::atomic<bool> GaveUp{false};
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto Claimer = [&](std::vector<std::int32_t>& Mine) {
        for (;;) {
            if (std::chrono::steady_clock::now() > Deadline) {
                GaveUp = true;
                return;
            }
            TObject* Item = nullptr;
            if (Batch.Claim(Item)) {
                Mine.push_back(static_cast<TCounted*>(Item)->ID);
                continue;
            }
            // As the queue does: look again under the lock, then refill.
            TCriticalSectionGuard Guard(Lock);
            if (Batch.Claim(Item)) {
                Mine.push_back(static_cast<TCounted*>(Item)->ID);
                continue;
            }
            if (List.Count() == 0) return;
            Batch.Refill(List, Lock);
        }
    };
    std::thread Other(Claimer, std::ref(Seen[1]));
    Claimer(Seen[0]);
    Other.join();
    ASSERT_FALSE(GaveUp) << "the claimers did not finish in time";

    std::vector<int> TimesSeen(Total, 0);
    for (const auto& Mine : Seen) {
        for (std::size_t I = 0; I < Mine.size(); ++I) {
            ++TimesSeen[static_cast<std::size_t>(Mine[I])];
            if (I > 0) {
                EXPECT_LT(Mine[I - 1], Mine[I]) << "out of order";
            }
        }
    }
    for (std::int32_t ID = 0; ID < Total; ++ID) ASSERT_EQ(TimesSeen[static_cast<std::size_t>(ID)], 1) << ID;
}

}  // namespace
}  // namespace velmora
