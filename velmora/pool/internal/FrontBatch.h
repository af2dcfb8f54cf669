// TFrontBatch: the oldest items of a locked queue, set apart so that
// consumers take them one at a time without the queue's lock.
//
// Part of TVelmoraMessageQueue, which owns it and its lock; see
// docs/design.md ("The front batch"). The batch stays part of the queue: its
// items come out before the ones still in the list, in their order, and
// Count(), Pop() and Clear() see them first.
//
// Protocol:
// - Claim() takes the oldest item with one compare-and-swap. Any thread,
//   with or without the queue's lock; lock-free.
// - Refill() moves items from the head of the queue's list into the batch.
//   Only under the queue's lock, and only once a Claim() under that lock has
//   found the batch used up: then it stays used up until this refill, since
//   nothing else makes it longer.
// - Size() only under the queue's lock, where it is exact.
//
// Positions only grow (64 bits do not wrap in practice), so a stale
// compare-and-swap never succeeds: a consumer that read a slot which has
// since been taken and rewritten fails and reads again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/Object.h>
#include <velmora/platform/ObjectQueue.h>

namespace velmora {

class TFrontBatch {
public:
    // The most items one refill moves.
    static constexpr std::uint64_t Capacity = 1024;

    TFrontBatch() = default;
    TFrontBatch(const TFrontBatch&) = delete;
    TFrontBatch& operator=(const TFrontBatch&) = delete;

    // Takes the oldest item into Item (null is a legal item); false when the
    // batch is used up. Thread-safe, lock-free. Position, when asked for, is
    // the item's place in the order of all claims: every item claimed later
    // has a greater one.
    bool Claim(TObject*& Item) noexcept {
        std::uint64_t Position = 0;
        return Claim(Item, Position);
    }
    bool Claim(TObject*& Item, std::uint64_t& Position) noexcept;

    // The position the next item refilled will have: every item claimed so
    // far has a smaller one, every item claimed after the next refill a
    // greater or equal one.
    std::uint64_t End([[maybe_unused]] const TCriticalSection& ListLock) const noexcept
        VELMORA_REQUIRES(ListLock) {
        return FEnd.load(std::memory_order_relaxed);
    }

    // Moves up to Capacity items from the head of List, which ListLock
    // guards, into the used-up batch, and returns how many. Without memory
    // for the slots (the first refill makes them) it moves nothing.
    std::uint64_t Refill(TObjectQueue& List, const TCriticalSection& ListLock) noexcept
        VELMORA_REQUIRES(ListLock);

    // Items not yet claimed.
    std::uint64_t Size(const TCriticalSection& ListLock) const noexcept VELMORA_REQUIRES(ListLock);

    // For removing items from the middle of the queue, under its lock, after
    // claiming every item of the batch: refills the used-up batch from Items
    // (at most Capacity, items that came out of it) instead of from the list.
    void Republish(const std::vector<TObject*>& Items, const TCriticalSection& ListLock) noexcept
        VELMORA_REQUIRES(ListLock);

private:
    // The items at positions FNext up to FEnd, in slot position % Capacity.
    // Slots are written, and FEnd moved on, only by Refill; anyone claims an
    // item by moving FNext on. FSlots is made by the first refill, before
    // FEnd publishes it. Apart from the queue's lock on a cache line of their
    // own, so that claiming does not contend with adding.
    std::unique_ptr<std::atomic<TObject*>[]> FSlots;
    alignas(64) std::atomic<std::uint64_t> FNext{0};
    std::atomic<std::uint64_t> FEnd{0};
};

}  // namespace velmora
