/*
 * Replaces the global operator new and delete so that every allocation in the process goes through
 * Allocate. Allocate counts only while at least one TAllocationCount is alive. Each counter
 * records the running total when it is built, and SoFar returns the difference.
 */
#include "common/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmora::bench {
namespace {

// The number of live TAllocationCount objects; the total grows only while this is above zero.
std::atomic<std::int32_t> Counters{0};  // counts alive
std::atomic<std::int64_t> Allocations{0};

void* Allocate(std::size_t Size) {
    if (Counters.load(std::memory_order_relaxed) != 0) Allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero size still gets a distinct non-null block, and a failure throws as operator new must.
    if (void* Memory = std::malloc(Size == 0 ? 1 : Size)) return Memory;
    throw std::bad_alloc();
}

}  // namespace

TAllocationCount::TAllocationCount() noexcept {
    Counters.fetch_add(1);
    // The increment comes first, so counting is already on when the snapshot is taken.
    FStart = Allocations.load();
}

TAllocationCount::~TAllocationCount() { Counters.fetch_sub(1); }

std::int64_t TAllocationCount::SoFar() const noexcept { return Allocations.load() - FStart; }

}  // namespace velmora::bench

void* operator new(std::size_t Size) { return velmora::bench::Allocate(Size); }
void* operator new[](std::size_t Size) { return velmora::bench::Allocate(Size); }
// Every form frees with std::free to match the malloc in Allocate; the sized forms ignore the
// size.
void operator delete(void* Memory) noexcept { std::free(Memory); }
void operator delete[](void* Memory) noexcept { std::free(Memory); }
void operator delete(void* Memory, std::size_t) noexcept { std::free(Memory); }
void operator delete[](void* Memory, std::size_t) noexcept { std::free(Memory); }
