// A mutual-exclusion lock, and the scoped guard through which code takes it.
//
// TCriticalSection is not recursive: a thread must not acquire a lock it
// already holds. Always take it through TCriticalSectionGuard so that every
// way out of a scope, exceptions included, releases it. Thread-safe.
#pragma once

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

}  // namespace velmora
