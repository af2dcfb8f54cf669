#include <velmora/pool/internal/FrontBatch.h>

#include <new>

namespace velmora {

bool TFrontBatch::Claim(TObject*& Item, std::uint64_t& Position) noexcept {
    std::uint64_t Next = FNext.load(std::memory_order_acquire);
    for (;;) {
        // FEnd is read before the slot: its release store follows the slot
        // writes of the refill, and the making of FSlots.
        if (Next >= FEnd.load(std::memory_order_acquire)) return false;
        TObject* Candidate = FSlots[Next % Capacity].load(std::memory_order_relaxed);
        // Succeeds only if nobody took position Next since we read it; then
        // no refill can have rewritten its slot either (a refill waits for
        // the batch to be used up).
        if (FNext.compare_exchange_weak(Next, Next + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            Item = Candidate;
            Position = Next;
            return true;
        }
    }
}

std::uint64_t TFrontBatch::Refill(TObjectQueue& List, const TCriticalSection&) noexcept {
    if (!FSlots) {
        FSlots.reset(new (std::nothrow) std::atomic<TObject*>[Capacity]());
        if (!FSlots) return 0;  // the items stay in the list, taken one per lock
    }
    const auto Queued = static_cast<std::uint64_t>(List.Count());
    const std::uint64_t Moved = Queued < Capacity ? Queued : Capacity;
    const std::uint64_t End = FEnd.load(std::memory_order_relaxed);
    for (std::uint64_t I = 0; I < Moved; ++I)
        FSlots[(End + I) % Capacity].store(List.Pop(), std::memory_order_relaxed);
    FEnd.store(End + Moved, std::memory_order_release);
    return Moved;
}

void TFrontBatch::Republish(const std::vector<TObject*>& Items, const TCriticalSection&) noexcept {
    // Items came out of this batch, so the slots exist and there are no
    // more of them than Capacity.
    const std::uint64_t End = FEnd.load(std::memory_order_relaxed);
    for (std::uint64_t I = 0; I < Items.size(); ++I)
        FSlots[(End + I) % Capacity].store(Items[I], std::memory_order_relaxed);
    FEnd.store(End + Items.size(), std::memory_order_release);
}

std::uint64_t TFrontBatch::Size(const TCriticalSection&) const noexcept {
    // Under the queue's lock FEnd cannot move, and FNext, which only grows,
    // cannot pass it.
    const std::uint64_t End = FEnd.load(std::memory_order_acquire);
    return End - FNext.load(std::memory_order_acquire);
}

}  // namespace velmora
