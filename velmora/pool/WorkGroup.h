// TWorkGroup: a batch of work items that settles on the owner's thread, with
// its own counts, a finished callback, a progress callback and a cancel that
// settles.
//
//   TWorkGroup Tiles(Pool);                          // on the owner's thread
//   Tiles.SetOnProgress([&](TWorkGroup&, const TGroupCounts& C) { Bar.Show(C); });
//   Tiles.SetOnFinished([&](TWorkGroup&) { Status.Show("done"); });
//   for (auto& Tile : View) Tiles.AddWork(std::make_unique<TTile>(Tile));
//   ...
//   Tiles.Cancel();   // the user zoomed away: nothing of these arrives any more
//
// Items. Work added through the group, and follow-up work a worker queues
// (TVelmoraThread::AddWork) while it runs an item of the group, belong to
// the group; an item belongs to at most one group. They share the pool's
// work queue, handlers, WorkLeft() and Statistics() with every other item.
// Their results, messages and errors go to the pool's handlers as today,
// where TVelmora2::CurrentGroup() names their group. Messages travel in
// their own queue, so one sent just before its item ended may be handed out
// after the group's finished callback (never after a cancel).
//
// Settling. Every item settles exactly once, on the owner's thread: done
// (its report reached a result drain, and what it reported was handed out by
// that drain), failed or cancelled; which cause settles an item as what is
// the table beside TSettled (GroupCounts.h).
// Finished() comes true, latched, once every item added has settled (and at
// least one was added, or the group was cancelled). A finished group takes
// no more work: AddWork throws std::logic_error. Add a batch in one go (its
// follow-up work joins freely), and make a new group for the next batch.
//
// Callbacks, on the owner's thread, at the end of the outermost drain (of
// either queue) that saw something change, so after every result and error
// that drain handed out; never from inside a handler, a nested drain, or a
// call of this class:
//   - OnProgress: at most once per drain (so once per slice under the Qt
//     adapter), with the counts, when some item settled since the last call;
//   - OnFinished: exactly once, after the last progress call, when the group
//     finished. A cancel or a removal that settles the group's last items
//     wakes the owner (the pool's wake-up callback, or WaitForIncoming), so
//     that a drain comes and calls it even when nothing else arrives.
// A callback may use the pool and the group freely, and may destroy either.
// If it throws, the exception leaves the drain as a handler's would, and
// what was still due is called by the next drain (OnFinished still once).
//
// Cancel, without blocking (on a finished group it only drops the messages
// of its items still queued): removes the group's queued items (freed as
// AutoFreeData says), makes Cancelled() true for its running items, and
// drops every message, result and error of its items that a drain meets
// from now on, queued already or still to come: freed as the AutoFree flag
// of its kind says or, with the flag off, handed to the pool's dropped
// handler (SetThreadDroppedCallback), or freed when none is set, since the
// pool owns what it never handed out. The running items settle as cancelled
// when they end, and OnFinished comes after the last of them. Other groups
// and ungrouped items are not touched.
//
// ReportProgress off: grouped items report to the result drain anyway, so
// groups work the same; WorkLeft() behaves as without groups.
//
// Lifetime. Destroying the group cancels what is out; none of its callbacks
// runs afterwards, and the pool frees everything of it as a cancel would.
// Destroying the pool first settles everything still out as cancelled and
// calls no callback: Finished() is then true, Pool() null, and AddWork and
// Cancel throw std::logic_error / return 0. Either may go first.
//
// Threads: make, use and destroy a group on the pool's owner thread; every
// call checks it (std::logic_error) like the pool's own, reading ones too.
//
// Inside: the group is a scope of the pool's (internal/GroupState.h), which
// the pool knows only as such; this handle talks to that state, never to
// the pool's class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <velmora/platform/Object.h>
#include <velmora/pool/GroupCounts.h>
#include <velmora/pool/TaskItem.h>

namespace velmora {

class TGroupState;
class TVelmora2;

class TWorkGroup {
public:
    using TFinishedEvent = std::function<void(TWorkGroup& Group)>;
    using TProgressEvent = std::function<void(TWorkGroup& Group, const TGroupCounts& Counts)>;

    // An empty group of Pool's. Owner's thread only.
    explicit TWorkGroup(TVelmora2& Pool);
    // Cancels what is out (see above). Never throws.
    ~TWorkGroup();
    TWorkGroup(const TWorkGroup&) = delete;
    TWorkGroup& operator=(const TWorkGroup&) = delete;

    // Queues a work item in the pool, in this group. A null is refused
    // (false, nothing changes). Throws std::logic_error when the group has
    // finished or was cancelled, or its pool is gone; the caller then still
    // owns Data (the unique_ptr overload frees it).
    bool AddWork(TObject* Data);
    bool AddWork(std::unique_ptr<TObject> Data);
    // The same for a task (velmora/pool/TaskItem.h): it settles in this
    // group like any item, and is settled itself (TTaskItem::Settle) before
    // the group's callbacks of the same drain run. Once this handle is gone,
    // the group's tasks are freed unsettled.
    bool AddTask(std::unique_ptr<TTaskItem> Task);

    // Cancels the group (see above); returns how many queued items it
    // removed. Again, or on a finished group, or with the pool gone: 0.
    std::int32_t Cancel();

    // Drains the pool's queues, calling every handler and callback as the
    // drains do, until the group has finished or Timeout has passed; blocks
    // in WaitForIncoming in between. True when the group finished. Returns
    // at once (false) when a handler or callback destroyed the pool or this
    // group. For an owner without an event loop; from inside a handler it
    // drains too, but the group's callbacks wait for the outermost drain.
    bool WaitUntilFinished(std::chrono::nanoseconds Timeout);

    TGroupCounts Counts() const;
    bool Finished() const;
    bool Cancelled() const;
    // The pool, or null once it is gone.
    TVelmora2* Pool() const noexcept;

    const TFinishedEvent& OnFinished() const noexcept { return FOnFinished; }
    void SetOnFinished(TFinishedEvent Value) { FOnFinished = std::move(Value); }
    const TProgressEvent& OnProgress() const noexcept { return FOnProgress; }
    void SetOnProgress(TProgressEvent Value) { FOnProgress = std::move(Value); }

private:
    // Shared with the pool's scope registry (internal/GroupState.h).
    std::shared_ptr<TGroupState> FState;
    // Called through a copy, so that a callback may replace them or destroy
    // the group.
    TFinishedEvent FOnFinished;
    TProgressEvent FOnProgress;
};

}  // namespace velmora
