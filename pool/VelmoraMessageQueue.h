// TVelmoraMessageQueue: a locked first-in-first-out queue of object references.
//
// The pool's only channel between the owner's thread and the workers. Items
// leave in the order they came; the queue is unbounded and a null reference
// is a legal item. The queue never looks inside an item and never frees one,
// except in Clear(); items still queued when it is destroyed stay alive.
//
// Thread safety: every operation is thread-safe. Each takes the queue's one
// lock for its whole duration and releases it on every way out. Clear() runs
// the destructors of the removed items while it holds the lock, so such a
// destructor must not use the same queue.
//
// Draining: Count() and Pop() are two separate locked steps; another consumer
// may take the item in between, and Pop() then returns null.
#pragma once

#include <cstdint>

#include "platform/CriticalSection.h"
#include "platform/Object.h"
#include "platform/ObjectQueue.h"

namespace velmora {

class TVelmoraMessageQueue : public TObject {
public:
    TVelmoraMessageQueue() = default;
    ~TVelmoraMessageQueue() override = default;

    TVelmoraMessageQueue(const TVelmoraMessageQueue&) = delete;
    TVelmoraMessageQueue& operator=(const TVelmoraMessageQueue&) = delete;

    // Appends Obj (null allowed) at the tail; the queue holds it, it does not
    // own it. Throws std::bad_alloc when the list cannot grow.
    void Add(TObject* Obj);

    // Removes and returns the oldest item, or null when the queue is empty.
    // The caller now holds the item.
    TObject* Pop() noexcept;

    // Removes every item queued when the lock was taken and frees the non-null
    // ones.
    void Clear() noexcept { ClearCounting(nullptr); }

    // Clear(), also returning how many of the freed items CountIf accepted
    // (0 when CountIf is null). CountIf sees each item just before it is freed.
    std::int32_t ClearCounting(bool (*CountIf)(const TObject&)) noexcept;

    std::int32_t Count() noexcept;

private:
    // Declared in this order so that the lock is destroyed before the list.
    TObjectQueue FTObjectQueue VELMORA_GUARDED_BY(FCriticalSection);
    TCriticalSection FCriticalSection;
};

}  // namespace velmora
