// TIdleSignal: lets the consumers of a queue that found it empty sleep until
// the next add, while adds pay nothing for it as long as nobody sleeps.
//
// Part of TVelmoraMessageQueue, which owns one; see docs/design.md ("The
// idle signal").
//
// Protocol:
// - A consumer that found the queue empty calls Wait(). It first watches
//   the queue's count of adds for a few microseconds without sleeping (a
//   producer in full flow adds again within that time, and then nobody
//   sleeps and nobody pays for a wake-up), then announces itself in FIdle,
//   looks at the queue once more, and sleeps until it is signalled, its
//   thread is told to stop, WakeAll() is called, or the bound, if it gave
//   one, has passed. The pool's workers give none: the protocol below loses
//   no wake-up, so an idle worker sleeps until there is work or a stop.
// - A producer calls WakeOne() after every add, once it has left the
//   queue's lock. While nobody sleeps that is a single atomic load.
// - The owner calls WakeAll() after telling the waiting threads to stop.
//
// No wake-up is lost: a waiter raises FIdle before it looks at the queue,
// and a producer reads FIdle after its item is in the queue, so either the
// waiter sees the item or the producer sees the waiter.
//
// Lock order: Wait() reads the queue's count (which takes the queue's lock)
// while it holds FWaitLock. The queue never takes FWaitLock while it holds
// its own lock (WakeOne() is called after the add has left it), so the order
// is always FWaitLock, then the queue's lock, and cannot deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <thread>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/Thread.h>

namespace velmora {

// What the signal needs of the queue it serves.
template <class T>
concept IdleWatchedQueue = requires(T& Queue) {
    { Queue.AddsSoFar() }
    noexcept->std::same_as<std::uint64_t>;                   // grows with every add
    { Queue.Count() } -> std::convertible_to<std::int64_t>;  // takes the queue's lock
};

class TIdleSignal {
public:
    TIdleSignal() = default;
    TIdleSignal(const TIdleSignal&) = delete;
    TIdleSignal& operator=(const TIdleSignal&) = delete;

    // For a consumer that found Queue empty: returns once an add may have
    // queued an item, Waiter is told to stop (and WakeAll() is called), or
    // Bound has passed (never with NoBound), whichever comes first; at once
    // when Waiter is already told to stop or items are queued. The caller
    // looks again, and may still find the queue empty. Thread-safe.
    static constexpr std::chrono::milliseconds NoBound = std::chrono::milliseconds::max();
    template <IdleWatchedQueue TQueue>
    void Wait(TQueue& Queue, std::chrono::milliseconds Bound, const TThread& Waiter);

    // After an add, outside the queue's lock: wakes one sleeping consumer, if
    // any. Thread-safe.
    void WakeOne() {
        if (FIdle.load() > 0) SignalOne();
    }

    // Ends every Wait() in progress. Thread-safe.
    void WakeAll();

    // Consumers asleep and not yet signalled: the ones the next add would
    // wake. For tests and monitoring. Thread-safe.
    std::int32_t Waiting() const noexcept { return FIdle.load(); }

private:
    // How long a consumer watches the queue before it sleeps: about what a
    // sleep and a wake-up cost together on a common machine.
    static constexpr std::chrono::microseconds WatchFor{20};

    void SignalOne();

    // Each sleeping consumer is counted once: in FIdle until it is
    // signalled, then in FSignals until it takes the signal. FIdle changes
    // only under FWaitLock but is read without it, so that WakeOne() needs
    // no lock while nobody sleeps.
    alignas(64) TCriticalSection FWaitLock;
    TConditionVariable FWaitChanged;
    std::atomic<std::int32_t> FIdle{0};
    std::int32_t FSignals VELMORA_GUARDED_BY(FWaitLock) = 0;
    std::uint64_t FWakeAlls VELMORA_GUARDED_BY(FWaitLock) = 0;  // WakeAll() calls so far
};

template <IdleWatchedQueue TQueue>
void TIdleSignal::Wait(TQueue& Queue, std::chrono::milliseconds Bound, const TThread& Waiter) {
    const std::uint64_t AddsSeen = Queue.AddsSoFar();
    const auto StopWatching = std::chrono::steady_clock::now() + WatchFor;
    while (Queue.AddsSoFar() == AddsSeen) {
        if (Waiter.Terminated() || std::chrono::steady_clock::now() >= StopWatching) break;
        std::this_thread::yield();
    }
    if (Queue.AddsSoFar() != AddsSeen) return;

    const bool Bounded = Bound != NoBound;
    const auto GiveUp =
        Bounded ? std::chrono::steady_clock::now() + Bound : std::chrono::steady_clock::time_point{};
    TCriticalSectionGuard Guard(FWaitLock);
    if (Waiter.Terminated()) return;
    // Announce first, then look (see WakeOne).
    FIdle.fetch_add(1);
    if (Queue.Count() > 0) {
        FIdle.fetch_sub(1);
        return;
    }
    const std::uint64_t WakeAlls = FWakeAlls;
    while (FSignals == 0 && FWakeAlls == WakeAlls && !Waiter.Terminated()) {
        if (!Bounded)
            FWaitChanged.Wait(FWaitLock);
        else if (!FWaitChanged.WaitUntil(FWaitLock, GiveUp))
            break;
    }
    // However the wait ended, the waiter leaves by taking one count away. (A
    // waiter that timed out, or was told to stop, may take the signal meant
    // for another: that one then sleeps on, and this one looks at the queue
    // in its place, or the stop wakes them all anyway.)
    if (FSignals > 0)
        --FSignals;
    else
        FIdle.fetch_sub(1);
}

}  // namespace velmora
