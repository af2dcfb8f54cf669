// A worker that runs out of memory after its callback: the item is still
// counted done (its lost marker is counted instead), nothing leaks, and
// WorkFinished() comes true; an application waiting for it does not hang.
//
// This binary replaces the global operator new, so that a test can make
// every allocation on one thread fail for a while.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include <velmora/pool/WorkGroup.h>
#include "PoolFixture.h"

namespace {

// Allocations on this thread still to fail.
thread_local int FailNext = 0;

void* Allocate(std::size_t Size) {
    if (FailNext > 0) {
        --FailNext;
        throw std::bad_alloc();
    }
    if (void* Memory = std::malloc(Size == 0 ? 1 : Size)) return Memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void operator delete(void* Memory) noexcept { std::free(Memory); }
void operator delete[](void* Memory) noexcept { std::free(Memory); }
void operator delete(void* Memory, std::size_t) noexcept { std::free(Memory); }
void operator delete[](void* Memory, std::size_t) noexcept { std::free(Memory); }

namespace velmora {
namespace {

using test::TCounted;

// Ungrouped, and in a work group, whose report travels in its envelope.
class MemoryExhaustion : public test::PoolTest, public testing::WithParamInterface<bool> {};

TEST_P(MemoryExhaustion, AnItemWhoseReportCannotBeQueuedStillCountsDone) {
    const bool Grouped = GetParam();
    // The result queue's list grows a block at a time (64 pointers with this
    // standard library): with 63 nulls in it, the next item's report needs
    // a new block, which the callback makes sure cannot be had.
    for (int I = 0; I < 63; ++I) Pool->ResultMessageQueue.Add(nullptr);
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
        FailNext = 1;  // the report's
    });
    std::int32_t Handled = 0;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*&) { ++Handled; });
    TWorkGroup Group(*Pool);
    std::int32_t Finished = 0;
    Group.SetOnFinished([&](TWorkGroup&) { ++Finished; });
    if (Grouped)
        Group.AddWork(std::make_unique<TCounted>(1));
    else
        Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished() && (!Grouped || Finished == 1); }))
        << "the item was never counted done";
    EXPECT_EQ(Pool->Statistics().Errors, 1u) << "the report did not fail: this test proved nothing";
    EXPECT_EQ(Handled, 0) << "a result that could not be queued was handed out";
    if (Grouped) {
        EXPECT_EQ(Group.Counts(), (TGroupCounts{1, 0, 1, 0}));
    }
    Pool->Stop();
}

INSTANTIATE_TEST_SUITE_P(Items, MemoryExhaustion, testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Grouped" : "Alone"; });

}  // namespace
}  // namespace velmora
