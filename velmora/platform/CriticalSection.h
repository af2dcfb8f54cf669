// A mutual-exclusion lock, the scoped guard through which code takes it, and
// the condition variable that waits on it.
//
// TCriticalSection is not recursive: a thread must not acquire a lock it
// already holds. Always take it through TCriticalSectionGuard so that every
// way out of a scope, exceptions included, releases it. All three are
// annotated for clang's thread-safety analysis: a field marked
// VELMORA_GUARDED_BY(Lock) may only be touched while Lock is held, and the
// analysis proves it on every build of the tsa preset. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <velmora/platform/ThreadAnnotations.h>

namespace velmora {

class VELMORA_CAPABILITY("mutex") TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Acquire() VELMORA_ACQUIRE() { FMutex.lock(); }
    void Release() VELMORA_RELEASE() { FMutex.unlock(); }

private:
    friend class TConditionVariable;
    std::mutex FMutex;
};

class VELMORA_SCOPED_CAPABILITY TCriticalSectionGuard {
public:
    explicit TCriticalSectionGuard(TCriticalSection& Lock) VELMORA_ACQUIRE(Lock) : FLock(Lock) {
        FLock.Acquire();
    }
    ~TCriticalSectionGuard() VELMORA_RELEASE() { FLock.Release(); }

    TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
    TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
    TCriticalSection& FLock;
};

// Waits on a TCriticalSection that the caller holds: releases it while
// blocked and holds it again on return, so the analysis sees the lock held
// throughout. Wake-ups may be spurious; callers wait in a loop on the
// condition they need, which they test under the lock:
//
//   TCriticalSectionGuard Guard(Lock);
//   while (!Ready) Changed.Wait(Lock);
class TConditionVariable {
public:
    TConditionVariable() = default;
    TConditionVariable(const TConditionVariable&) = delete;
    TConditionVariable& operator=(const TConditionVariable&) = delete;

    void Wait(TCriticalSection& Lock) VELMORA_REQUIRES(Lock) {
        std::unique_lock<std::mutex> Held(Lock.FMutex, std::adopt_lock);
        FCondition.wait(Held);
        static_cast<void>(Held.release());  // still held, by the caller's guard
    }

    // As Wait, but returns false once Deadline has passed.
    bool WaitUntil(TCriticalSection& Lock, std::chrono::steady_clock::time_point Deadline)
        VELMORA_REQUIRES(Lock) {
        std::unique_lock<std::mutex> Held(Lock.FMutex, std::adopt_lock);
        const std::cv_status Status = FCondition.wait_until(Held, Deadline);
        static_cast<void>(Held.release());
        return Status == std::cv_status::no_timeout;
    }

    void NotifyOne() noexcept { FCondition.notify_one(); }
    void NotifyAll() noexcept { FCondition.notify_all(); }

private:
    std::condition_variable FCondition;
};

}  // namespace velmora
