// TOwnerWakeUp: tells the owner's thread that a message or a result has
// arrived, through a hook (for an event loop) or a blocking wait (for a loop
// of its own), so that the owner need not poll.
//
// Part of TVelmora2, which owns one and hands it to its workers; see
// docs/design.md ("Waking the owner").
//
// Protocol:
// - A worker calls Arrived() after each message, marker or result it has
//   queued for the owner, once it has left the queue's lock. With no hook set
//   and the owner not waiting, that is two relaxed loads.
// - The hook fires on that worker's thread when nothing earlier is still
//   waiting to be served: FPending is raised as it fires, and only
//   DrainStarting(), which every drain calls first, lowers it again. So a
//   burst of results costs one call per drain, not one per result.
// - The owner may instead block in Wait(), which returns when Arrived() is
//   called (or when something is already queued) or the timeout has passed.
// - With a linger, the owner, once an arrival has woken it, sleeps on for
//   that long (never past the timeout) before Wait() returns. FWaiting stays
//   down meanwhile, so the arrivals of the linger cost their workers what
//   they cost when nobody waits, and the owner's next drain takes them all:
//   a steady stream wakes it once per linger instead of once per object.
//
// No wake-up is lost. A drain lowers FPending before it takes its first
// item, and a worker reads FPending only after its object is in the queue,
// and both queue steps take the queue's lock. So either the drain's look
// under that lock comes after the object went in, and the drain hands it
// out; or the drain lowered FPending before the worker read it, and the
// worker fires the hook. (A drain that finds FPending low writes nothing:
// the flag it would lower is raised only by a hook call, whose drain comes
// after that call and so reads it raised.) The same holds for FWaiting and
// Wait(), which raises FWaiting before it looks at the queues. A linger
// changes none of this: it only delays the return of a Wait() that has
// already seen an arrival, and what arrives during it is queued before
// Wait() returns, for the drain that follows to find.
//
// Hook calls and SetHook(): a call in progress is counted in FCalls;
// SetHook() swaps the hook and then waits until no call is in progress, so
// once it returns the old hook is neither running nor called again.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <thread>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/Object.h>

namespace velmora {

// On the worker thread that queued the object: must be short and must not
// block (post an event, write to a pipe). Its exceptions are dropped.
using TWakeUpCallback = std::function<void(TObject* Sender)>;

class TOwnerWakeUp {
public:
    explicit TOwnerWakeUp(TObject* Sender) : FSender(Sender) {}
    ~TOwnerWakeUp();
    TOwnerWakeUp(const TOwnerWakeUp&) = delete;
    TOwnerWakeUp& operator=(const TOwnerWakeUp&) = delete;

    // Owner's thread. Replaces the hook (an empty one unsets it) and arms it
    // afresh. Returns once no call of the old hook is in progress; may wait
    // for one to end. What was queued before the hook was set does not fire
    // it: drain once after setting it.
    void SetHook(TWakeUpCallback Hook);

    // Worker side, after an object for the owner has left the queue's lock.
    void Arrived() noexcept {
        if (FWaiting.load(std::memory_order_relaxed)) WakeWaiter();
        if (FHook.load(std::memory_order_relaxed) != nullptr) FireHook();
    }

    // Owner side, as the first step of every drain: later arrivals may fire
    // the hook again. Written only when raised: an owner that drains often
    // (a polling loop) must not take the workers' line of this object away
    // from them on every call. A drain that the hook asked for comes after
    // the call that raised the flag, so it always sees it raised and lowers
    // it; a drain that reads it low has nothing to lower.
    void DrainStarting() noexcept {
        if (FPending.load(std::memory_order_relaxed)) FPending.store(false);
    }

    // Owner side: blocks until Arrived() is called or Timeout has passed;
    // returns at once when HasIncoming() (which may take the queues' locks)
    // finds something queued. True when something arrived.
    template <std::predicate THasIncoming>
    bool Wait(std::chrono::nanoseconds Timeout, THasIncoming HasIncoming) {
        return Wait(Timeout, std::chrono::nanoseconds::zero(), HasIncoming);
    }

    // The same, but when Arrived() woke it, it returns only once Linger
    // (not negative) has passed since it woke, or Timeout since it began,
    // whichever comes first. Still at once when HasIncoming() finds
    // something queued.
    template <std::predicate THasIncoming>
    bool Wait(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger, THasIncoming HasIncoming);

private:
    void FireHook() noexcept;
    void WakeWaiter() noexcept;

    TObject* const FSender;  // handed to the hook; not owned

    // The hook, owned, or null; swapped by SetHook on the owner's thread.
    std::atomic<TWakeUpCallback*> FHook{nullptr};
    std::atomic<std::int32_t> FCalls{0};  // hook calls in progress
    std::atomic<bool> FPending{false};    // fired, and no drain started since

    // The owner blocked in Wait(): FWaiting is raised under FLock and
    // lowered by the first Arrived() that sees it, which then raises
    // FSignalled.
    std::atomic<bool> FWaiting{false};
    TCriticalSection FLock;
    TConditionVariable FArrived;
    bool FSignalled VELMORA_GUARDED_BY(FLock) = false;
};

template <std::predicate THasIncoming>
bool TOwnerWakeUp::Wait(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger,
                        THasIncoming HasIncoming) {
    const auto GiveUp = std::chrono::steady_clock::now() + Timeout;
    {
        TCriticalSectionGuard Guard(FLock);
        FSignalled = false;
        FWaiting.store(true);
    }
    // Announce first, then look (see the class comment); outside FLock, so
    // that the two kinds of lock never nest.
    if (HasIncoming()) {
        FWaiting.store(false);
        return true;
    }
    {
        TCriticalSectionGuard Guard(FLock);
        while (!FSignalled) {
            if (!FArrived.WaitUntil(FLock, GiveUp)) break;
        }
        FWaiting.store(false);
        if (!FSignalled) return false;
    }
    // Woken by an arrival. The first arrival lowered FWaiting, and nothing
    // raises it again before the next Wait(), so nobody needs to wake this
    // sleep. Compared before adding, so that a long Linger cannot overflow.
    if (Linger > std::chrono::nanoseconds::zero()) {
        const auto Woken = std::chrono::steady_clock::now();
        const auto End = Linger < GiveUp - Woken ? Woken + Linger : GiveUp;
        // Some hosts' sleeps end a little early (Windows' timer granularity):
        // never before End.
        while (std::chrono::steady_clock::now() < End) std::this_thread::sleep_until(End);
    }
    return true;
}

}  // namespace velmora
