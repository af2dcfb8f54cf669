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
#include <velmora/tasks/Task.h>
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

// A plain item, one in a work group (its report is an entry of the group's),
// and a task (its own entry, which holds what it made).
enum class TItem { Alone, Grouped, Task };

class MemoryExhaustion : public test::PoolTest, public testing::WithParamInterface<TItem> {};

TEST_P(MemoryExhaustion, AnItemWhoseReportCannotBeQueuedStillCountsDone) {
    const TItem Item = GetParam();
    // The result queue's list grows a block at a time (64 pointers with this
    // standard library): with 63 nulls in it, the next item's report needs
    // a new block, which the item makes sure cannot be had.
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
    std::int32_t Settled = 0;
    std::int32_t Value = 0;
    switch (Item) {
        case TItem::Alone: Pool->AddWork(std::make_unique<TCounted>(1)); break;
        case TItem::Grouped: Group.AddWork(std::make_unique<TCounted>(1)); break;
        case TItem::Task:
            Submit(
                *Pool,
                [] {
                    FailNext = 1;  // the report's
                    return 7;
                },
                [&](TOutcome<std::int32_t> Outcome) {
                    ++Settled;
                    Value = Outcome.Get();
                });
            break;
    }
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] {
        return Pool->WorkFinished() && (Item != TItem::Grouped || Finished == 1) &&
               (Item != TItem::Task || Settled == 1);
    })) << "the item was never counted done";
    EXPECT_EQ(Pool->Statistics().Errors, 1u) << "the report did not fail: this test proved nothing";
    EXPECT_EQ(Handled, 0) << "a result that could not be queued was handed out";
    if (Item == TItem::Grouped) {
        EXPECT_EQ(Group.Counts(), (TGroupCounts{1, 0, 1, 0}));
    }
    if (Item == TItem::Task) {
        EXPECT_EQ(Settled, 1);
        EXPECT_EQ(Value, 7) << "what the task made was lost with its report";
    }
    Pool->Stop();
}

INSTANTIATE_TEST_SUITE_P(Items, MemoryExhaustion, testing::Values(TItem::Alone, TItem::Grouped, TItem::Task),
                         [](const auto& Info) {
                             switch (Info.param) {
                                 case TItem::Alone: return "Alone";
                                 case TItem::Grouped: return "Grouped";
                                 case TItem::Task: return "Task";
                             }
                             return "?";
                         });

}  // namespace
}  // namespace velmora
