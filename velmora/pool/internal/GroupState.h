// TGroupState: a work group (velmora/pool/WorkGroup.h) as the pool's scope
// (internal/WorkScope.h), and everything a group does.
//
// Shared by the group's handle and the pool's scope registry: the registry
// lets go of it once the handle is gone and no item of it is out; the handle
// keeps it after the pool is gone, for its counts. The entries of the group
// point at it without owning it: an entry is out until it settles, so the
// state outlives it.
//
// Owner's thread only, besides what TWorkScope gives the workers (the stop
// flag, the follow-up count): the counts, the handle, the flags. It reaches
// the pool only through TEntryHost; it never sees the pool's class.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <velmora/pool/GroupCounts.h>
#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/internal/EntryHost.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {

class TVelmora2;
class TWorkGroup;

class TGroupState final : public TWorkScope {
public:
    // A new group of Pool's, its handle Handle, kept in the pool's registry.
    // Throws std::logic_error off the owner's thread.
    static std::shared_ptr<TGroupState> Open(TVelmora2& Pool, TWorkGroup& Handle);
    TGroupState(std::uint64_t AId, TEntryHost& AHost, TVelmora2& APool, TWorkGroup& AHandle) noexcept;

    // What TWorkGroup's calls do; each checks the thread first.
    //
    // Queue Data (carried by an entry of the group's) or Entry (a task) in
    // the group. A null is refused (false). Throws std::logic_error when the
    // group has finished or was cancelled, or its pool is gone, and
    // std::bad_alloc when the queue cannot grow; Data, or Entry, is then
    // still the caller's.
    bool AddItem(TObject* Data, const char* Operation);
    bool AddEntry(std::unique_ptr<TWorkEntry>& Entry, const char* Operation);
    std::int32_t Cancel();
    // The handle is going: nothing of the group is called or settled any
    // more, and what is out is cancelled.
    void Close() noexcept;
    bool WaitUntilFinished(std::chrono::nanoseconds Timeout);
    TGroupCounts Counts(const char* Operation);
    bool Finished(const char* Operation) const;
    bool Cancelled(const char* Operation) const;
    TVelmora2* Pool() const noexcept { return FPool; }

    // TWorkScope.
    void EntrySettled(TSettled How) noexcept override;
    bool OutputWanted() const noexcept override { return !StopRequested() && FHandle != nullptr; }
    bool SettlesEntries() const noexcept override { return FHandle != nullptr; }
    TWorkGroup* Group() const noexcept override { return FHandle; }
    bool HasCallbacks() const noexcept override { return FHandle != nullptr && FHost != nullptr; }
    bool InUse() const noexcept override { return FHandle != nullptr || Out() != 0; }
    bool RunCallbacks(const TOwnerCall& Call) override;
    void PoolGone() noexcept override;

private:
    void RequireOwnerThread(const char* Operation) const;
    // May the group take more work? Throws when not.
    void CheckOpen(const char* Operation) const;
    void TakeOverFollowUps() noexcept { FCounts.Added = Added().Value(); }
    std::uint64_t Out() const noexcept;
    // Raised before the removal: a worker that takes an item of the group
    // from now on leaves it unrun, and every item still out settles as
    // cancelled. Then removes the queued items, settling them.
    std::int32_t CancelWork();
    void LatchFinished() noexcept;

    TEntryHost* FHost;    // null once the pool is destroyed
    TVelmora2* FPool;     // the same pool, for Pool(); null then too
    TWorkGroup* FHandle;  // null once the handle is destroyed: no callback runs then
    const std::thread::id FOwnerThread = std::this_thread::get_id();
    TGroupCounts FCounts;  // Added is taken over from TWorkScope's count
    std::uint64_t FSettlements = 0;
    std::uint64_t FProgressReported = 0;  // FSettlements at the last progress call
    bool FFinished = false;
    bool FFinishedReported = false;  // the finished callback has been called
    bool FDetached = false;          // the pool is gone
};

}  // namespace velmora
