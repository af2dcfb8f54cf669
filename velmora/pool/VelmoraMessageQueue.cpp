#include <velmora/pool/VelmoraMessageQueue.h>

#include <algorithm>
#include <new>
#include <thread>

#include <velmora/pool/VelmoraSettings.h>

namespace velmora {
namespace {

// How long an idle consumer watches the queue before it sleeps: about what a
// sleep and a wake-up cost together on a common machine, so that a producer
// that adds every few microseconds keeps its consumers awake for free.
constexpr std::chrono::microseconds IdleSpin{20};

// The most spare markers a queue keeps, and hands to a worker at once.
constexpr std::size_t SpareMarkersKept = 4096;
constexpr std::size_t SpareMarkersPerWorker = 64;

}  // namespace

TVelmoraMessageQueue::~TVelmoraMessageQueue() {
    TCriticalSectionGuard Guard(FCriticalSection);
    for (TProgress* Spare : FSpareMarkers) delete Spare;
}

void TVelmoraMessageQueue::Add(TObject* Obj) {
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        FTObjectQueue.Push(Obj);
        FAdds.store(FAdds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // A waiter raises FIdle before it looks at the list under the lock, and
    // this load comes after the push left the lock: either the waiter sees
    // the item or we see the waiter. With nobody waiting, it is one load.
    if (FIdle.load() > 0) SignalOneWaiter();
}

void TVelmoraMessageQueue::AddMarkerAndResult(std::unique_ptr<TProgress>& Marker, TObject* Result,
                                              std::vector<TProgress*>& Spares) {
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        FTObjectQueue.Push(Marker.get());
        static_cast<void>(Marker.release());  // now the queue's
        if (Result != nullptr) FTObjectQueue.Push(Result);
        FAdds.store(FAdds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (Spares.empty() && !FSpareMarkers.empty()) {
            // Spares has room: its owner reserved SpareMarkersPerWorker.
            const std::size_t Moved = std::min(FSpareMarkers.size(), SpareMarkersPerWorker);
            const auto From = FSpareMarkers.end() - static_cast<std::ptrdiff_t>(Moved);
            Spares.insert(Spares.end(), From, FSpareMarkers.end());
            FSpareMarkers.erase(From, FSpareMarkers.end());
        }
    }
    if (FIdle.load() > 0) SignalOneWaiter();
}

void TVelmoraMessageQueue::ReturnMarkers(TProgress* const* Markers, std::size_t Count) noexcept {
    std::size_t Kept = 0;
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        if (FSpareMarkers.capacity() < SpareMarkersKept) {
            try {
                FSpareMarkers.reserve(SpareMarkersKept);
            } catch (const std::bad_alloc&) {
                // Keeps what fits; the rest is freed below, as without spares.
            }
        }
        for (; Kept < Count && FSpareMarkers.size() < FSpareMarkers.capacity(); ++Kept) {
            Markers[Kept]->Dummy = 0;  // as good as new
            FSpareMarkers.push_back(Markers[Kept]);
        }
    }
    for (; Kept < Count; ++Kept) delete Markers[Kept];
}

void TVelmoraMessageQueue::SignalOneWaiter() {
    {
        std::lock_guard Lock(FWaitLock);
        if (FIdle.load() == 0) return;  // another add signalled the last one
        FIdle.fetch_sub(1);
        ++FSignals;
    }
    FWaitChanged.notify_one();
}

bool TVelmoraMessageQueue::ClaimFront(TObject*& Item) noexcept {
    std::uint64_t Next = FFrontNext.load(std::memory_order_acquire);
    for (;;) {
        // FFrontEnd is read before the slot: its release store follows the
        // slot writes of the refill, and the making of FFrontSlots.
        if (Next >= FFrontEnd.load(std::memory_order_acquire)) return false;
        TObject* Candidate = FFrontSlots[Next % FrontSlots].load(std::memory_order_relaxed);
        // Succeeds only if nobody took position Next since we read it; then
        // no refill can have rewritten its slot either (a refill waits for
        // the batch to be used up).
        if (FFrontNext.compare_exchange_weak(Next, Next + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            Item = Candidate;
            return true;
        }
    }
}

TObject* TVelmoraMessageQueue::Pop() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    TObject* Item = nullptr;
    if (ClaimFront(Item)) return Item;
    return FTObjectQueue.Count() > 0 ? FTObjectQueue.Pop() : nullptr;
}

bool TVelmoraMessageQueue::TakeForDrain(TObject*& Item) noexcept {
    if (ClaimFront(Item)) return true;

    TCriticalSectionGuard Guard(FCriticalSection);
    if (ClaimFront(Item)) return true;  // another consumer refilled meanwhile
    // The front batch is used up (FFrontNext == FFrontEnd), and stays so:
    // only a refill, under the lock, makes it longer.
    if (FTObjectQueue.Count() == 0) return false;
    Item = FTObjectQueue.Pop();

    if (!FFrontSlots) {
        // Without memory for the slots, this consumer just takes one item.
        FFrontSlots.reset(new (std::nothrow) std::atomic<TObject*>[FrontSlots]());
        if (!FFrontSlots) return true;
    }
    const auto Queued = static_cast<std::uint64_t>(FTObjectQueue.Count());
    const std::uint64_t Moved = Queued < FrontSlots ? Queued : FrontSlots;
    const std::uint64_t End = FFrontEnd.load(std::memory_order_relaxed);
    for (std::uint64_t I = 0; I < Moved; ++I)
        FFrontSlots[(End + I) % FrontSlots].store(FTObjectQueue.Pop(), std::memory_order_relaxed);
    FFrontEnd.store(End + Moved, std::memory_order_release);
    return true;
}

std::int32_t TVelmoraMessageQueue::ClearCounting(bool (*CountIf)(const TObject&)) noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    std::int32_t Counted = 0;
    // Each item leaves the queue before it is freed, so a destructor never
    // meets itself in the list. The front batch holds the oldest items.
    auto Free = [&Counted, CountIf](TObject* Item) {
        if (Item == nullptr) return;
        if (CountIf != nullptr && CountIf(*Item)) ++Counted;
        FreeAndNil(Item);
    };
    for (TObject* Item = nullptr; ClaimFront(Item);) Free(Item);
    // The count is read once: only the items queued when we took the lock.
    for (std::int32_t Remaining = FTObjectQueue.Count(); Remaining > 0; --Remaining)
        Free(FTObjectQueue.Pop());
    return Counted;
}

std::int32_t TVelmoraMessageQueue::Count() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    // FFrontEnd cannot move while we hold the lock; FFrontNext only grows.
    const std::uint64_t End = FFrontEnd.load(std::memory_order_acquire);
    const std::uint64_t Front = End - FFrontNext.load(std::memory_order_acquire);
    return static_cast<std::int32_t>(Front) + FTObjectQueue.Count();
}

void TVelmoraMessageQueue::WaitForItem(std::chrono::milliseconds Bound, const TThread& Waiter) {
    // Watch first: a producer in full flow adds again within microseconds,
    // and then nobody sleeps and nobody pays for a wake-up.
    const std::uint64_t AddsSeen = FAdds.load(std::memory_order_relaxed);
    const auto StopWatching = std::chrono::steady_clock::now() + IdleSpin;
    while (FAdds.load(std::memory_order_relaxed) == AddsSeen) {
        if (Waiter.Terminated() || std::chrono::steady_clock::now() >= StopWatching) break;
        std::this_thread::yield();
    }
    if (FAdds.load(std::memory_order_relaxed) != AddsSeen) return;

    std::unique_lock Lock(FWaitLock);
    if (Waiter.Terminated()) return;
    // Announce first, then look (see Add).
    FIdle.fetch_add(1);
    if (Count() > 0) {
        FIdle.fetch_sub(1);
        return;
    }
    const std::uint64_t WakeAlls = FWakeAlls;
    FWaitChanged.wait_for(Lock, Bound,
                          [&] { return FSignals > 0 || FWakeAlls != WakeAlls || Waiter.Terminated(); });
    // Each waiter is counted once, in FIdle or, once signalled, in FSignals;
    // however this wait ended, it leaves by taking one count away. (A waiter
    // that timed out may take the signal meant for another: that one then
    // waits on, and this one looks at the queue in its place.)
    if (FSignals > 0)
        --FSignals;
    else
        FIdle.fetch_sub(1);
}

void TVelmoraMessageQueue::WakeAllWaiters() {
    {
        std::lock_guard Lock(FWaitLock);
        ++FWakeAlls;
    }
    FWaitChanged.notify_all();
}

}  // namespace velmora
