// TEntryHost: what the pool offers the layers that queue entries of their
// own into it (work groups), so that they need neither the pool's class nor
// its private parts. The pool implements it; EntryHostOf gives a pool's.
//
// Owner's thread only, every call (RequireOwnerThread checks it and throws
// std::logic_error naming the operation).
#pragma once

#include <chrono>
#include <cstdint>

#include <velmora/pool/WorkEntry.h>

namespace velmora {

class TScopeRegistry;
class TVelmora2;
class TWorkScope;

class TEntryHost {
public:
    // Throws std::logic_error, naming Operation, on any thread but the
    // pool's owner.
    virtual void RequireOwnerThread(const char* Operation) const = 0;
    // Queues Entry and counts it outstanding: the pool's from then on.
    // Throws std::bad_alloc when the queue cannot grow (nothing queued, the
    // entry still the caller's).
    virtual void QueueEntry(TWorkEntry& Entry) = 0;
    // Removes the queued entries of Scope, each settling as cancelled (a
    // carried item freed as AutoFreeData says). Returns how many. Throws
    // std::bad_alloc (nothing removed).
    virtual std::int32_t RemoveQueued(const TWorkScope& Scope) = 0;
    virtual TScopeRegistry& Scopes() noexcept = 0;
    // Scope settles its entries no more (its handle is gone): those due are
    // abandoned now, each settling in Scope as cancelled.
    virtual void ScopeClosed(const TWorkScope& Scope) noexcept = 0;
    // Outside a drain, with a scope's callbacks due: makes sure a drain
    // comes (the wake-up callback, or a waiting owner).
    virtual void WakeForDue() noexcept = 0;
    // Both drains, unbounded; false when a handler destroyed the pool.
    virtual bool DrainBoth() = 0;
    // Blocks as TVelmora2::WaitForIncoming does.
    virtual void WaitForArrival(std::chrono::nanoseconds Timeout) = 0;

protected:
    TEntryHost() = default;
    ~TEntryHost() = default;
    TEntryHost(const TEntryHost&) = default;
    TEntryHost& operator=(const TEntryHost&) = default;
};

// Pool's host; defined with the pool.
TEntryHost& EntryHostOf(TVelmora2& Pool) noexcept;

}  // namespace velmora
