// TWorkScope: what the entries of one scope share. A work group is a scope
// (internal/GroupState.h); the pool's core knows a scope only through this
// class.
//
// A scope gives its entries (velmora/pool/WorkEntry.h) a stop flag, a count
// of entries added that workers may raise for follow-up work, an id by which
// a message names it, and a place where each entry settles. It outlives every
// entry of it that is out: its layer keeps it in the pool's registry
// (internal/ScopeRegistry.h) while it is in use.
//
// Workers' side, thread-safe: StopRequested(), read when a worker takes an
// entry (an entry of a stopped scope is left unrun), in
// TVelmoraThread::Cancelled() and before a result is queued; FollowUpQueued,
// raised before a worker queues follow-up work of an entry of the scope (and
// so before that entry's report), and taken in by the owner before anything
// of the scope settles, so the scope never looks finished while follow-up
// work is queued or running.
//
// Owner's side: everything else, on the owner's thread only; the core calls
// the virtual functions below, the scope's layer the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <velmora/pool/GroupCounts.h>
#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/internal/OwnerCount.h>

namespace velmora {

class TScopeRegistry;
class TWorkGroup;

class TWorkScope : public std::enable_shared_from_this<TWorkScope> {
public:
    explicit TWorkScope(std::uint64_t AId) noexcept : Id(AId) {}
    virtual ~TWorkScope() = default;
    TWorkScope(const TWorkScope&) = delete;
    TWorkScope& operator=(const TWorkScope&) = delete;

    // Names the scope in its messages; never 0.
    const std::uint64_t Id;

    // Workers' side.
    //
    // Relaxed: a worker that reads it late runs its entry to the end, which
    // then settles as stopped anyway (docs/design.md, "Memory order").
    bool StopRequested() const noexcept { return FStop.load(std::memory_order_relaxed); }
    void FollowUpQueued() noexcept { FAdded.HandOver(); }
    void FollowUpNotQueued() noexcept { FAdded.HandBack(); }

    // Owner's side, called by the core.
    //
    // One entry of the scope settled as How (after its own Settle, if it
    // has one). How is already Cancelled when the scope was stopped.
    virtual void EntrySettled(TSettled How) noexcept = 0;
    // Whether what the scope's entries hand out (results, errors, messages,
    // notes) is still wanted; dropped when not.
    virtual bool OutputWanted() const noexcept = 0;
    // Whether entries still settle; when not, they are abandoned (destroyed
    // without Settle) and only settle in the scope.
    virtual bool SettlesEntries() const noexcept = 0;
    // The work group CurrentGroup() names while something of the scope is in
    // a handler's hands, or null.
    virtual TWorkGroup* Group() const noexcept = 0;
    // Whether the scope's callbacks may be due (registry: Touched).
    virtual bool HasCallbacks() const noexcept = 0;
    // Whether anything still needs the scope (registry: forgotten when not).
    virtual bool InUse() const noexcept = 0;
    // At the end of the outermost drain, when the scope was touched: its
    // callbacks. False when one destroyed the pool.
    virtual bool RunCallbacks(const TOwnerCall& Call) = 0;
    // The pool is being destroyed: everything out settles at once, and the
    // scope calls nothing of the pool any more.
    virtual void PoolGone() noexcept = 0;

protected:
    // Owner's side, for the scope's layer.
    void RequestStop() noexcept { FStop.store(true, std::memory_order_relaxed); }
    // Entries added: by the owner (Add), and by workers (FollowUpQueued).
    TOwnerCount& Added() noexcept { return FAdded; }
    const TOwnerCount& Added() const noexcept { return FAdded; }

private:
    friend class TScopeRegistry;

    std::atomic<bool> FStop{false};
    TOwnerCount FAdded;

    // The registry's, owner's thread only: the list of scopes due, and the
    // reports whose parts are being handed out now.
    bool FDue = false;
    TWorkScope* FNextDue = nullptr;
    std::int32_t FPins = 0;
};

}  // namespace velmora
