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
//
// Waiting: a consumer that found the queue empty may wait for the next Add()
// with WaitForItem(), bounded by a time-out. Add() wakes one waiting consumer,
// and only when one is waiting: while nobody waits, Add() makes no system call
// and takes no lock besides the queue's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/Object.h>
#include <velmora/platform/ObjectQueue.h>
#include <velmora/platform/Thread.h>

namespace velmora {

class TProgress;
class TVelmora2;
class TVelmoraThread;

class TVelmoraMessageQueue : public TObject {
public:
    TVelmoraMessageQueue() = default;
    // Leaves queued items alive; frees only the queue's own spare markers.
    ~TVelmoraMessageQueue() override;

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

    std::int32_t Count() noexcept;

    // For a consumer that found the queue empty: returns once an Add() may
    // have queued an item, Waiter is told to stop (and WakeAllWaiters() is
    // called), or Bound has passed, whichever comes first; at once when
    // Waiter is already told to stop or items are queued. It first watches
    // the queue for a few microseconds without sleeping, so that a producer
    // that keeps adding never has to wake anyone. The caller looks again with
    // Pop(), which may still find the queue empty. Thread-safe.
    void WaitForItem(std::chrono::milliseconds Bound, const TThread& Waiter);

    // Ends every WaitForItem() in progress; call it after telling the waiting
    // threads to stop. Thread-safe.
    void WakeAllWaiters();

    // Consumers now asleep in WaitForItem() and not yet woken: the ones the
    // next Add() would wake. For tests and monitoring. Thread-safe.
    std::int32_t Waiting() const noexcept { return FIdle.load(); }

private:
    friend class TVelmora2;
    friend class TVelmoraThread;

    // For the pool's consumers (workers and drains): Pop() that tells an
    // empty queue (false) from a null item (true, Item null), and takes the
    // lock once per batch of items instead of once per item. A refill moves
    // the items queued then into the front batch, which stays part of the
    // queue: Count(), Pop(), Clear() and every consumer see its items first
    // and take them one by one with a compare-and-swap, so a drain that ends
    // early (a handler threw) leaves the rest at the front. Safe for any
    // number of threads.
    bool TakeForDrain(TObject*& Item) noexcept;

    // Takes the oldest item of the front batch; false when it is used up.
    bool ClaimFront(TObject*& Item) noexcept;

    // For a worker: appends Marker, and then Result unless it is null, in one
    // locked step, so that no consumer sees a marker without its result
    // behind it. The queue holds Marker once it is appended (Marker is
    // released then). In the same step, when Spares (the worker's own list)
    // is empty, moves some of the queue's spare markers into it. Throws
    // std::bad_alloc when the list cannot grow: Marker is then still the
    // caller's, or queued without Result.
    void AddMarkerAndResult(std::unique_ptr<TProgress>& Marker, TObject* Result,
                            std::vector<TProgress*>& Spares);

    // For the result drain: takes back Count markers of class TProgress
    // itself, which the drain would otherwise free, as spares for the
    // workers, in one locked step; frees those beyond what it keeps.
    void ReturnMarkers(TProgress* const* Markers, std::size_t Count) noexcept;

    void SignalOneWaiter();

    // The front batch: the items at positions FFrontNext up to FFrontEnd are
    // the oldest items of the queue, in slot position % FrontSlots. Positions
    // only grow, so a stale compare-and-swap never succeeds. Slots are
    // written, and FFrontEnd moved on, only under the lock and only once every
    // item of the batch before has been taken; anyone takes an item by moving
    // FFrontNext on. FFrontSlots is made by the first refill, under the lock,
    // before FFrontEnd publishes it. Apart from the lock's cache line, so
    // that taking an item does not contend with Add.
    static constexpr std::uint64_t FrontSlots = 1024;
    std::unique_ptr<std::atomic<TObject*>[]> FFrontSlots;
    alignas(64) std::atomic<std::uint64_t> FFrontNext{0};
    std::atomic<std::uint64_t> FFrontEnd{0};

    // Declared in this order so that the lock is destroyed before the list.
    alignas(64) TObjectQueue FTObjectQueue VELMORA_GUARDED_BY(FCriticalSection);
    TCriticalSection FCriticalSection;
    // Bumped by every add, under the lock; idle consumers watch it.
    std::atomic<std::uint64_t> FAdds{0};
    // Markers that drains handed back, for workers to use again.
    std::vector<TProgress*> FSpareMarkers VELMORA_GUARDED_BY(FCriticalSection);

    // Consumers in WaitForItem: FIdle of them are not yet signalled, FSignals
    // signals are sent and not yet taken. FWaitLock guards FSignals and
    // FWakeAlls, and every change of FIdle; Add() reads FIdle without it, so
    // that it needs no lock while nobody waits. (A std::mutex, for the
    // condition variable: the analysis cannot check these.)
    alignas(64) std::mutex FWaitLock;
    std::condition_variable FWaitChanged;
    std::atomic<std::int32_t> FIdle{0};
    std::int32_t FSignals = 0;
    std::uint64_t FWakeAlls = 0;  // WakeAllWaiters calls so far
};

}  // namespace velmora
