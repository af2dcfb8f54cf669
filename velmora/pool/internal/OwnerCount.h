// TOwnerCount: a count that one thread, the owner, keeps, and that other
// threads (the workers) may raise by handing amounts over to it.
//
// The owner's part is a plain integer, read and written on the owner's
// thread only; the workers' part is one atomic on a cache line of its own,
// raised (or lowered again) with a read-modify-write and taken over by the
// owner with one exchange. The owner takes the hand-over in before it reads
// or changes its part, so a raise made before the owner's read is never
// missed by it; with nothing handed over, that costs one relaxed load.
//
// Used for the pool's work count (items added, follow-up work handed over:
// internal/WorkCount.h) and for a scope's count of entries added
// (internal/WorkScope.h). The ordering argument, that a raise made before a
// worker queues its report is seen by the drain that takes the report, is
// docs/design.md's ("Memory order").
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

class TOwnerCount {
public:
    TOwnerCount() = default;
    TOwnerCount(const TOwnerCount&) = delete;
    TOwnerCount& operator=(const TOwnerCount&) = delete;

    // Owner's thread only.
    //
    // The count, with everything handed over so far taken in.
    std::uint64_t Value() noexcept {
        TakeOver();
        return FOwned;
    }
    // The count and what is handed over but not yet taken in, without
    // taking it in: for a reader that must not write (a const getter).
    std::uint64_t Peek() const noexcept {
        return FOwned + static_cast<std::uint64_t>(FHandedOver.load(std::memory_order_relaxed));
    }
    void Add(std::uint64_t Amount) noexcept {
        TakeOver();
        FOwned += Amount;
    }
    void Subtract(std::uint64_t Amount) noexcept {
        TakeOver();
        FOwned -= Amount;
    }
    void TakeOver() noexcept {
        // Read first: with nothing handed over, no read-modify-write on the
        // workers' line.
        if (FHandedOver.load(std::memory_order_relaxed) != 0)
            FOwned += static_cast<std::uint64_t>(FHandedOver.exchange(0));
    }

    // Any thread.
    //
    // One more, handed over; taken back with HandBack when what it counted
    // did not happen after all (queuing failed).
    void HandOver() noexcept { FHandedOver.fetch_add(1); }
    void HandBack() noexcept { FHandedOver.fetch_sub(1); }

private:
    // The owner's, on a line of its own: workers write the hand-over.
    alignas(64) std::uint64_t FOwned = 0;
    alignas(64) std::atomic<std::int64_t> FHandedOver{0};
};

}  // namespace velmora
