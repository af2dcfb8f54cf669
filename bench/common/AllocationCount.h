// Counts the allocations the whole process makes while one is alive: this
// benchmark binary replaces the global operator new with one that counts
// (AllocationCount.cpp). A relaxed load per allocation while nobody
// counts, for every system alike.
#pragma once

#include <cstdint>

namespace velmora::bench {

class TAllocationCount {
public:
    TAllocationCount() noexcept;
    ~TAllocationCount();
    TAllocationCount(const TAllocationCount&) = delete;
    TAllocationCount& operator=(const TAllocationCount&) = delete;

    // Allocations made by any thread since this began counting.
    std::int64_t SoFar() const noexcept;

private:
    std::int64_t FStart;
};

}  // namespace velmora::bench
