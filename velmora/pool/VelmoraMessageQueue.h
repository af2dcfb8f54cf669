// TVelmoraMessageQueue: a locked first-in-first-out queue of object references.
//
// The pool's only channel between the owner's thread and the workers. Items
// leave in the order they came; the queue is unbounded and a null reference
// is a legal item. The queue never looks inside an item and never frees one,
// except in Clear(); items still queued when it is destroyed stay alive. Who
// owns an item while it travels is the pool's rule: see Velmora2.h.
//
// Thread safety: every operation is thread-safe. Each takes the queue's one
// lock for its whole duration and releases it on every way out. Clear() runs
// the destructors of the removed items while it holds the lock, so such a
// destructor must not use the same queue.
//
// Draining: Count() and Pop() are two separate locked steps; another consumer
// may take the item in between, and Pop() then returns null.
//
// Waiting: a consumer that found the queue empty may wait for the next Add()
// with WaitForItem(), bounded by a time-out or not. Add() wakes one waiting consumer,
// and only when one is waiting: while nobody waits, Add() makes no system call
// and takes no lock besides the queue's own.
//
// Inside, besides the list and its lock, two parts each with its own header
// and protocol: the front batch (internal/FrontBatch.h), through which the
// pool's own consumers take items without a lock per item, and the idle
// signal (internal/IdleSignal.h). docs/design.md shows how they fit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/Object.h>
#include <velmora/platform/ObjectQueue.h>
#include <velmora/platform/Thread.h>
#include <velmora/pool/internal/FrontBatch.h>
#include <velmora/pool/internal/IdleSignal.h>

namespace velmora {

class TVelmora2;
class TVelmoraThread;

class TVelmoraMessageQueue : public TObject {
public:
    TVelmoraMessageQueue() = default;
    // Leaves queued items alive.
    ~TVelmoraMessageQueue() override = default;

    TVelmoraMessageQueue(const TVelmoraMessageQueue&) = delete;
    TVelmoraMessageQueue& operator=(const TVelmoraMessageQueue&) = delete;

    // Appends Obj (null allowed) at the tail; the queue holds it, it does not
    // own it. Wakes one consumer waiting in WaitForItem(), if any. Throws
    // std::bad_alloc when the list cannot grow.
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

    std::int32_t Count() const noexcept;

    // For a consumer that found the queue empty: returns once an Add() may
    // have queued an item, Waiter is told to stop (and WakeAllWaiters() is
    // called), or Bound has passed, whichever comes first; at once when
    // Waiter is already told to stop or items are queued. The caller looks
    // again with Pop(), which may still find the queue empty.
    void WaitForItem(std::chrono::milliseconds Bound, const TThread& Waiter) {
        FIdle.Wait(*this, Bound, Waiter);
    }
    // The same without a bound: until an Add() or a stop.
    void WaitForItem(const TThread& Waiter) { FIdle.Wait(*this, TIdleSignal::NoBound, Waiter); }

    // Ends every WaitForItem() in progress; call it after telling the waiting
    // threads to stop.
    void WakeAllWaiters() { FIdle.WakeAll(); }

    // Consumers now asleep in WaitForItem() and not yet woken: the ones the
    // next Add() would wake. For tests and monitoring.
    std::int32_t Waiting() const noexcept { return FIdle.Waiting(); }

    // How many adds there have been; grows with every add. For watchers.
    std::uint64_t AddsSoFar() const noexcept { return FAdds.load(std::memory_order_relaxed); }

private:
    friend class TVelmora2;
    friend class TVelmoraThread;

    // For the pool's consumers (workers and drains): takes the oldest item.
    // Unlike Pop(), it tells an empty queue (false) from a null item (true,
    // Item null), and takes the lock once per front batch instead of once
    // per item; a drain that ends early (a handler threw) leaves the rest of
    // the batch at the front.
    bool TakeOldest(TObject*& Item) noexcept {
        std::uint64_t Position = 0;
        return TakeOldest(Item, Position);
    }
    // The same, also telling the item's place in the order of all takes
    // through the front batch (see RemoveIf).
    bool TakeOldest(TObject*& Item, std::uint64_t& Position) noexcept;

    // For a worker's report: appends the non-null Objects, in their order
    // and in one locked step, so that no consumer sees the first without the
    // rest behind it; then, still under the lock and only when nothing
    // threw, calls AlsoLocked() (noexcept), for a count that must move with
    // the report. All or nothing: throws std::bad_alloc when the list cannot
    // grow, and then nothing was appended. The queue holds the appended
    // objects. False when all were null (AlsoLocked is still called).
    template <std::size_t N, class TAlsoLocked>
    bool AddInOneStep(TObject* const (&Objects)[N], TAlsoLocked&& AlsoLocked);

    // For the pool's Withdraw: removes the queued items Pick accepts, keeping
    // the order of the rest, and appends them to Removed, in one locked step.
    // Pick sees every queued item (null ones too) once, while no consumer can
    // take it, and runs under the lock: it must not use this queue. If Pick
    // throws, or memory runs out, nothing is removed and the exception passes
    // on. Returns a position that no item taken before has reached and every
    // item taken after has (TakeOldest's Position).
    std::uint64_t RemoveIf(const std::function<bool(TObject*)>& Pick, std::vector<TObject*>& Removed);

    // For the pool's Clear: removes every item queued when the lock was taken
    // and hands each non-null one to Take, which then owns it. Take runs
    // under the lock, must not throw, and must not use this queue.
    template <class TTake>
    void RemoveAll(TTake&& Take) noexcept;

    // Counts an add; the caller holds the lock, which orders the adds.
    void NoteAdd() VELMORA_REQUIRES(FCriticalSection) {
        FAdds.store(FAdds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // The oldest items, set apart; see internal/FrontBatch.h.
    TFrontBatch FFront;

    // The list and its lock, on a cache line of their own. The lock is
    // declared after the list, so that it is destroyed first. FAdds is
    // written under the lock (NoteAdd) and read without it.
    alignas(64) TObjectQueue FTObjectQueue VELMORA_GUARDED_BY(FCriticalSection);
    mutable TCriticalSection FCriticalSection;
    std::atomic<std::uint64_t> FAdds{0};

    // The consumers asleep on an empty queue; see internal/IdleSignal.h.
    TIdleSignal FIdle;
};

template <std::size_t N, class TAlsoLocked>
bool TVelmoraMessageQueue::AddInOneStep(TObject* const (&Objects)[N], TAlsoLocked&& AlsoLocked) {
    static_assert(std::is_nothrow_invocable_v<TAlsoLocked&>,
                  "it runs after the report is in: it must not throw");
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        std::size_t Appended = 0;
        try {
            for (TObject* Obj : Objects) {
                if (Obj == nullptr) continue;
                FTObjectQueue.Push(Obj);
                ++Appended;
            }
        } catch (...) {
            // Taken back from the tail, newest first: all or nothing.
            for (; Appended > 0; --Appended) FTObjectQueue.PopNewest();
            throw;
        }
        AlsoLocked();
        if (Appended == 0) return false;
        NoteAdd();
    }
    // Outside the lock: the idle signal takes its own (see its lock order).
    FIdle.WakeOne();
    return true;
}

template <class TTake>
void TVelmoraMessageQueue::RemoveAll(TTake&& Take) noexcept {
    static_assert(std::is_nothrow_invocable_v<TTake&, TObject*>, "it runs under the lock: it must not throw");
    TCriticalSectionGuard Guard(FCriticalSection);
    // Each item leaves the queue before Take sees it, so a destructor never
    // meets itself in the list. The front batch holds the oldest items.
    for (TObject* Item = nullptr; FFront.Claim(Item);) {
        if (Item != nullptr) Take(Item);
    }
    // The count is read once: only the items queued when we took the lock.
    for (std::int32_t Remaining = FTObjectQueue.Count(); Remaining > 0; --Remaining) {
        if (TObject* Item = FTObjectQueue.Pop()) Take(Item);
    }
}

}  // namespace velmora
