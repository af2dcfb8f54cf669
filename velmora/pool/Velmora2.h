// TVelmora2: a pool of worker threads fed from a work queue, reporting back
// through a message queue and a result queue that its owner drains.
//
//   Pool.SetThreadWorkerCallback(...);          // runs on the workers
//   Pool.SetThreadResultsCallback(...);         // runs inside the result drain
//   Pool.AddWork(std::make_unique<MyWork>());   // running or stopped
//   Pool.Start();
//   Pool.CheckIncomingMessages();               // on the owner's thread: from a
//   Pool.CheckIncomingResults();                // timer, an event or a loop
//   if (Pool.WorkFinished()) ...                // every result has been handled
//
// States: Stopped (no workers: after construction, after Stop, after a Start
// that made none) and Running. Work may be added and the queues drained or
// cleared in either; work still queued at Stop waits for the next Start.
// TerminateAllThreads is the same as Stop.
//
// Threads: the pool belongs to the thread that created it, its owner. Start,
// Stop, TerminateAllThreads, AddWork, AddTask, Clear, CancelAll, Withdraw, Statistics,
// CheckIncomingMessages, CheckIncomingResults (both forms of each),
// SetWakeUpCallback, WaitForIncoming and WaitUntilFinished, and every call
// of a work group (WorkGroup.h), are for the owner only: elsewhere, a worker
// callback included, they throw std::logic_error and change nothing. The setters are the owner's too. The
// worker, start and finished callbacks run on the workers, all at once; the message, results and error
// handlers run inside the drains, on the owner's thread, and may call
// anything on the pool, a drain included, and even destroy it (the drain
// then returns at once). WorkLeft reads a counter of the owner's, no lock.
//
// Ownership (the one statement of these rules; other files point here). The
// pool owns what is queued, from the moment it is queued; a call that throws
// leaves the object with its caller (the unique_ptr overloads free it).
//
//   object            handed to               then freed by the pool       a handler keeps it
//   work item,        the worker callback     after it (AutoFreeData)      by setting Data
//     follow-up work    as Data                                              to null
//   message           ThreadMessage           after it (AutoFreeMessages)  by setting the
//   result            ThreadResultsCallback   after it (AutoFreeResults)     argument to null
//   a failed item     ThreadErrorCallback,    after it (AutoFreeErrors,    by setting Data
//                       with its error          when AutoFreeData)           to null
//   a result, message ThreadDroppedCallback,  unhanded, when its flag      by setting the
//     or failed item    if set and its flag     above is on or no dropped    argument to null
//     of a cancelled    above is off            handler is set
//     work group
//   TProgress marker  nobody: counted         always                       -
//   task (TaskItem.h) nobody: it runs and     always                       -
//                       settles itself
//   Parameters        every worker callback   by ~TVelmora2 (AutoFree-     -
//                                               Parameters)
//
// With a flag off, what was handed out is the application's. The drains read
// AutoFreeMessages, AutoFreeResults and AutoFreeErrors anew for every
// object; the workers copy AutoFreeData and AutoFreeResults at Start. Not
// handed out:
// - a work item removed by CancelAll or Withdraw: freed as AutoFreeData says;
//   anything removed by Clear or the destructor: freed;
// - a result made while the pool is stopping: freed (AutoFreeResults) or,
//   with it off, kept by nobody: a callback should read Terminated() first;
// - a result of an item cancelled while it ran: freed (AutoFreeResults); with
//   it off it is queued and handed out as any other, never lost;
// - a worker error thrown while no error handler is set: dropped, its item
//   freed as AutoFreeData says;
// - a result, message or error of an item of a cancelled or destroyed work
//   group: dropped, as its row above says (WorkGroup.h).
//
// Errors: a handler that throws ends its drain at once; the exception reaches
// the drain's caller, the object handed to the handler is not freed, and the
// rest stays queued for the next call. Stop() and the destructor block until
// every worker has finished its current item; the destructor never throws.
// A worker callback may destroy the pool: the other workers are stopped and
// waited for as usual, the calling worker queues nothing more and frees
// itself when its callback returns; the owner must not use the pool then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <velmora/platform/Component.h>
#include <velmora/platform/ProcessorCount.h>
#include <velmora/pool/Callbacks.h>
#include <velmora/pool/Progress.h>
#include <velmora/pool/TaskItem.h>
#include <velmora/pool/VelmoraMessageQueue.h>
#include <velmora/pool/VelmoraThread.h>
#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/WorkGroup.h>
#include <velmora/pool/internal/EntryHost.h>
#include <velmora/pool/internal/EntryList.h>
#include <velmora/pool/internal/EntryMemory.h>
#include <velmora/pool/internal/OwnerWakeUp.h>
#include <velmora/pool/internal/PoolShared.h>
#include <velmora/pool/internal/ScopeRegistry.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {

class TDrainGuard;

enum TThreadCount : std::uint8_t { tcAutomatic, tcManual };

// What WaitForIncoming saw.
enum TWaitResult : std::uint8_t { wrArrived, wrTimedOut };

// A snapshot of what a pool is doing (TVelmora2::Statistics).
struct TVelmoraStatistics {
    std::int32_t Queued = 0;      // work items waiting in the work queue
    std::int32_t Running = 0;     // work items a worker is working on now
    std::uint64_t Done = 0;       // work items finished, their results queued, by every worker so far
    std::uint64_t Errors = 0;     // worker callbacks that threw, and reports lost for want of memory
    std::uint64_t Cancelled = 0;  // queued work items removed by CancelAll, Withdraw, or a group's cancel
    std::int32_t Workers = 0;     // workers running
};

class TVelmora2 : public TComponent, private TEntryHost {
public:
    // Creates the three queues; starts no thread.
    explicit TVelmora2(TComponent* AOwner = nullptr);

    // Clears the queues, stops and waits for the workers, frees what they
    // queued meanwhile, frees Parameters (AutoFreeParameters) and the queues.
    // Blocks for as long as the workers' current items take. Never throws.
    ~TVelmora2() override;

    // Owner's thread only (see above).
    // Stopped: creates the workers, one per logical processor (tcAutomatic)
    // or ThreadCountManual of them (tcManual; 0 creates none), from the
    // properties as they are now. Running: does nothing.
    // Throws std::out_of_range for a negative manual count (nothing changes),
    // std::system_error when a worker cannot be built (for instance when the
    // host refuses ThreadPriority): the ones built before it keep running and
    // the pool counts as running (Active() is true) until Stop, which also
    // clears the places of the workers that were never built.
    void Start();

    // Tells every worker to stop, then waits for each in turn and frees it.
    // Returns at once when stopped. Owner's thread only.
    void Stop();
    void TerminateAllThreads();

    // Queues a work item and counts it as outstanding. A null is refused:
    // returns false and changes nothing. Owner's thread only.
    bool AddWork(TObject* Data);
    // The same, with the ownership in the type. Prefer it to AddWork(new X).
    bool AddWork(std::unique_ptr<TObject> Data);
    // Queues a task (velmora/pool/TaskItem.h; typed tasks, velmora/tasks/,
    // are made and queued for you) and counts it outstanding, like a work
    // item. A null is refused (false). Owner's thread only.
    bool AddTask(std::unique_ptr<TTaskItem> Task) { return AddEntry(std::move(Task), "AddTask"); }

    bool Active() const noexcept { return !FThreads.empty(); }

    // Frees everything in the three queues. The counter drops by the work
    // items and progress markers removed, and by the items that finished
    // without a marker (ReportProgress off, or memory short), whatever the
    // settings were when they ran; items that workers are still busy with
    // stay counted. Running workers are not touched. Owner's thread only.
    void Clear();

    // Cancelling. Neither call blocks: the workers keep running, and no
    // handler is called.
    //
    // CancelAll: for "stop what you are doing for me" (the user pressed
    // Cancel). Removes every queued work item, lowering WorkLeft by as many; marks the items the workers are
    // on now as cancelled (TVelmoraThread::Cancelled(), which a long callback may read to give up early;
    // their results: the ownership table above), and their markers bring WorkLeft to zero, so WorkFinished()
    // comes true by itself once they end. Returns how many queued items it
    // removed.
    //
    // Withdraw: for "not these any more" (thumbnails scrolled out of sight;
    // for a whole batch, a work group's Cancel drops its results too). Removes the queued work items that
    // Pick accepts, keeping the order of the rest, and lowers WorkLeft by as many; items already running are
    // not touched. Pick sees each queued item once, under the work queue's lock, so it must be quick and must
    // not use the pool. If it throws, nothing is removed and the exception passes on. Returns how many it
    // removed.
    //
    // Against Stop and Clear: Stop blocks until the running items end, and
    // leaves the queue as it is; Clear also empties the message and result
    // queues, which hold what the owner has not yet handled. To abandon
    // everything at once and wait for nothing, CancelAll and keep draining;
    // to shut down, Stop (or destroy the pool). Owner's thread only.
    std::int32_t CancelAll();
    std::int32_t Withdraw(const std::function<bool(const TObject& Data)>& Pick);

    // What the pool is doing now: counts the workers keep anyway, read
    // without a lock. An item counts done in the same step as its report is
    // queued, so once WorkFinished() is true after a drain, Done counts every
    // item. Owner's thread only.
    TVelmoraStatistics Statistics() const;

    // Hands every queued message to the ThreadMessage handler, until the queue
    // is found empty.
    void CheckIncomingMessages();

    // Counts and frees every queued TProgress marker and hands every other
    // queued object to the ThreadResultsCallback handler, until the queue is
    // found empty.
    void CheckIncomingResults();

    // Bounded drains, for an owner that must stay responsive (a frame
    // budget): as above, but they hand out at most MaxItems objects (results,
    // errors, messages) and stop once TimeBudget has passed, checked after
    // each handler (so at least one object is handed out when MaxItems > 0).
    // Markers are counted as always and use up no budget, and what a worker
    // queued with a marker (the item's error and result) is handed out with
    // it even past the limits, so WorkFinished() after a drain still means
    // every result was handled. True when something is left queued; false
    // also when a handler destroyed the pool. Throws std::invalid_argument
    // for a negative MaxItems or TimeBudget. Owner's thread only.
    bool CheckIncomingMessages(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget);
    bool CheckIncomingResults(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget);
    // Both in one bounded drain, messages first, sharing one budget: what an
    // event loop's slice calls. The work groups' callbacks due run once, at
    // its end, rather than after each queue.
    bool CheckIncoming(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget);

    // Sets the wake-up callback (an empty one unsets it). A worker calls it,
    // on its own thread and outside every lock of the pool, when it has
    // queued a message, marker or result while no earlier wake-up is still
    // waiting to be served: after a call, the next one comes only once a
    // drain (of either queue) has started. So it must be short and must not
    // block: post an event to the owner's loop, which then drains (the Qt
    // adapter, velmora/qtevents/PoolEvents.h, does just that). Nothing
    // is lost: whatever is queued after a drain found its queue empty either
    // fires the callback or is handed out by a drain already running. What
    // was queued before the callback was set does not fire it: drain once
    // after setting it. Exceptions from it are dropped. When this returns,
    // the old callback is neither running nor called again (this may wait
    // for a call in progress to end). Owner's thread only.
    void SetWakeUpCallback(TWakeUpCallback Value);

    // For an owner without an event loop: blocks until a message, marker or
    // result is queued for it, or Timeout has passed; at once when something
    // is queued already. wrArrived or wrTimedOut. Owner's thread only.
    TWaitResult WaitForIncoming(std::chrono::nanoseconds Timeout);

    // The same, trading a bounded delay for fewer wake-ups, for an owner
    // that wants throughput rather than the quickest answer: once the first
    // arrival has woken it, it sleeps on until Linger has passed (never past
    // Timeout), so that one drain afterwards takes whatever came meanwhile.
    // A steady stream then wakes the owner about once per Linger instead of
    // once per item, and costs the workers nothing more than with nobody
    // waiting. The bound: the call returns at most Linger after the owner
    // was woken for the first arrival (plus the scheduler's own lateness).
    // At once, as the other form, when something is queued already, so a
    // loop that drains after each call never sleeps on what it has not
    // handed out. A zero Linger is the other form. Throws
    // std::invalid_argument on a negative Linger. Owner's thread only.
    TWaitResult WaitForIncoming(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger);

    // For an owner without an event loop: drains both queues, calling every
    // handler and callback as the drains do, until WorkFinished() is true
    // (and no group callback is still due) or Timeout has passed, blocking
    // in WaitForIncoming in between. True when the work finished. Returns
    // at once (false) when a handler destroyed the pool. With ReportProgress
    // off the work count only falls on Clear: wait for a group instead
    // (TWorkGroup::WaitUntilFinished). Owner's thread only.
    bool WaitUntilFinished(std::chrono::nanoseconds Timeout);

    // Inside a handler (results, message, error or dropped handler): the work
    // group of the item whose object the handler was handed, or null for an
    // ungrouped item (velmora/pool/WorkGroup.h). Null outside the handlers.
    // Owner's thread only.
    TWorkGroup* CurrentGroup() const noexcept {
        return FCurrentScope != nullptr ? FCurrentScope->Group() : nullptr;
    }

    // Work items added and not yet reported done. Reads below zero only when
    // markers arrive for work that was never counted.
    std::intptr_t WorkLeft() const noexcept { return static_cast<std::intptr_t>(FShared.WorkCount.Left()); }
    bool WorkFinished() const noexcept { return FShared.WorkCount.Left() == 0; }

    // Messages, results and errors the drains have handed out so far (to
    // their handler, or freed for want of one; markers are not counted): a
    // caller compares two readings to tell whether a drain handed anything
    // out. Owner's thread only; no lock.
    std::uint64_t HandedOutSoFar() const noexcept { return FHandedOut; }

    // Published properties. Changes take effect at the next Start, except the
    // AutoFreeMessages/AutoFreeResults flags and the two handlers, which the
    // drains read anew for every item.
    TThreadCount ThreadCount() const noexcept { return FThreadCount; }
    void SetThreadCount(TThreadCount Value) noexcept { FThreadCount = Value; }
    std::int32_t ThreadCountManual() const noexcept { return FThreadCountManual; }
    void SetThreadCountManual(std::int32_t Value) noexcept { FThreadCountManual = Value; }
    bool AutoFreeData() const noexcept { return FAutoFreeData; }
    void SetAutoFreeData(bool Value) noexcept { FAutoFreeData = Value; }
    bool AutoFreeResults() const noexcept { return FAutoFreeResults; }
    void SetAutoFreeResults(bool Value) noexcept { FAutoFreeResults = Value; }
    bool AutoFreeMessages() const noexcept { return FAutoFreeMessages; }
    void SetAutoFreeMessages(bool Value) noexcept { FAutoFreeMessages = Value; }
    bool AutoFreeParameters() const noexcept { return FAutoFreeParameters; }
    void SetAutoFreeParameters(bool Value) noexcept { FAutoFreeParameters = Value; }
    bool ReportProgress() const noexcept { return FReportProgress; }
    void SetReportProgress(bool Value) noexcept { FReportProgress = Value; }
    const TThreadStartCallback& ThreadStartCallback() const noexcept { return EThreadStartCallback; }
    void SetThreadStartCallback(TThreadStartCallback Value) { EThreadStartCallback = std::move(Value); }
    const TThreadFinishedCallback& ThreadFinishedCallback() const noexcept { return EThreadFinishedCallback; }
    void SetThreadFinishedCallback(TThreadFinishedCallback Value) {
        EThreadFinishedCallback = std::move(Value);
    }
    const TThreadWorkerCallback& ThreadWorkerCallback() const noexcept { return EThreadWorkerCallback; }
    void SetThreadWorkerCallback(TThreadWorkerCallback Value) { EThreadWorkerCallback = std::move(Value); }
    // The three handlers of the drains may be set from inside a drain, even
    // from inside themselves: a handler that is running stays alive until it
    // returns.
    const TThreadResultsCallback& ThreadResultsCallback() const noexcept { return *EThreadResultsCallback; }
    void SetThreadResultsCallback(TThreadResultsCallback Value);
    const TThreadMessage& ThreadMessage() const noexcept { return *EThreadMessage; }
    void SetThreadMessage(TThreadMessage Value);

    // Worker errors. While an error handler is set, a worker queues what its
    // callback threw, with the work item as the callback left it, in the
    // same locked step as the item's marker, and CheckIncomingResults hands
    // both to the handler (after the marker, before any result of the item),
    // so an item counted done after a drain has had its error handled too;
    // an error uses up a bounded drain's budget like a result. Setting a
    // handler takes effect at once, running pool or not: every exception
    // thrown after this returns is kept (one thrown just before may be
    // dropped); unsetting it drops those thrown afterwards, and errors
    // already queued are then dropped by the drain, their items freed as
    // AutoFreeData says.
    const TThreadErrorCallback& ThreadErrorCallback() const noexcept { return *EThreadErrorCallback; }
    void SetThreadErrorCallback(TThreadErrorCallback Value);
    bool AutoFreeErrors() const noexcept { return FAutoFreeErrors; }
    void SetAutoFreeErrors(bool Value) noexcept { FAutoFreeErrors = Value; }

    // Work groups. An object of an item of a cancelled group that a drain
    // drops (a result, a message, or a failed item) is freed when its AutoFree
    // flag is on; with the flag off it goes to this handler, which then owns
    // it (CurrentGroup() names the group while it lives), or is freed when no
    // handler is set: the pool owns what it never handed out. It may be set
    // from inside a drain, like the other handlers.
    const TThreadResultsCallback& ThreadDroppedCallback() const noexcept { return *EThreadDroppedCallback; }
    void SetThreadDroppedCallback(TThreadResultsCallback Value);

    // Workers are named ThreadNamePrefix and their index ("velmora0",
    // "velmora1", ...), for debuggers, top -H and /proc; the prefix is cut so
    // that the whole fits the 15 characters Linux keeps. Read at Start.
    const std::string& ThreadNamePrefix() const noexcept { return FThreadNamePrefix; }
    void SetThreadNamePrefix(std::string Value) { FThreadNamePrefix = std::move(Value); }

    // Copied to each worker at Start.
    TThreadPriority ThreadPriority = tpNormal;
    // Handed to every start, worker and finished callback; owned by the pool
    // when AutoFreeParameters is on.
    TObject* Parameters = nullptr;

    // The three channels; owned by the pool.
    TVelmoraMessageQueue WorkMessageQueue;    // work items, to the workers
    TVelmoraMessageQueue MessageQueue;        // messages, from the workers
    TVelmoraMessageQueue ResultMessageQueue;  // results and markers, from the workers

private:
    friend TEntryHost& EntryHostOf(TVelmora2& Pool) noexcept;

    // Both drains' handlers have this one type.
    static_assert(std::is_same_v<TThreadMessage, TThreadResultsCallback>);
    using TDrainHandler = TThreadMessage;
    // The handlers of the drains live out of line, so that a drain can keep
    // the one it is calling alive when the pool lets go of it (replaced, or
    // the pool destroyed) before it returns; see TDrainGuard.
    template <class THandler>
    using THandlerSlot = std::shared_ptr<THandler> TVelmora2::*;
    template <class THandler>
    void SetHandler(std::shared_ptr<THandler>& Slot, THandler Value);
    void KeepRunningHandler(TDrainGuard& Drain) const noexcept;

    // What a drain may still hand out: unbounded for the parameterless
    // drains; a bounded drain's objects and time, shared by its queues and
    // the entries due at its end.
    struct TDrainBudget {
        bool Bounded = false;
        std::int32_t Left = 0;
        std::chrono::steady_clock::time_point Deadline;
        bool Spent = false;
        void Spend() noexcept {
            if (Bounded) Spent = --Left <= 0 || std::chrono::steady_clock::now() >= Deadline;
        }
    };
    static TDrainBudget MakeBudget(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget);

    // The loop behind every drain, and its steps; see Velmora2.cpp.
    enum class TStep : std::uint8_t { Counted, HandedOut, HandedOutMoreOwed, Dropped, PoolGone };
    template <bool Bounded, class TStepFn>
    bool Drain(TVelmoraMessageQueue& Queue, TStepFn Step, TDrainBudget& Budget);
    // Messages, results, or both, in one drain; false when a handler
    // destroyed the pool.
    template <bool Bounded>
    bool DrainQueues(bool Messages, bool Results, TDrainBudget& Budget);
    template <bool Bounded>
    bool DrainResults(TDrainGuard& Guard, TDrainBudget& Budget);
    TStep HandOut(TDrainGuard& Guard, THandlerSlot<TDrainHandler> Handler, bool TVelmora2::*AutoFree,
                  TObject*& Obj);
    TStep HandOutError(TDrainGuard& Guard, TObject*& Obj);
    TStep Drop(TDrainGuard& Guard, bool TVelmora2::*AutoFree, TObject*& Obj);
    TStep TakeMessageEntry(TDrainGuard& Guard, TMessageEntry* Message);
    TStep TakeReport(TDrainGuard& Guard, TWorkEntry* Report);
    TStep TakeReportPart(TDrainGuard& Guard, TObject*& Obj, bool IsError);

    // The one place where an entry settles or is abandoned, whatever the
    // cause (reported, removed, cleared, lost, the pool going): see
    // Velmora2.cpp. Guard is null outside a drain.
    TStep Settle(TDrainGuard* Guard, std::unique_ptr<TWorkEntry> Entry, TSettled How);
    void SettleInScope(TWorkScope& Scope, TSettled How) noexcept;
    // An object removed from the work queue, or a report from the result
    // queue, that is an entry: settles as cancelled. FreeItem: the item it
    // carries is freed with it (else it is the application's).
    void SettleRemoved(TWorkEntry* Entry, bool FreeItem) noexcept;
    // The reports lost for want of memory so far; their count dropped by
    // the caller (the number is returned).
    std::uint64_t TakeOverLostReports() noexcept;
    // At the end of the outermost drain: the entries due, within Budget,
    // then the scopes' callbacks. False when one destroyed the pool.
    bool EndOutermostDrain(TDrainGuard& Guard, TDrainBudget& Budget);
    bool AnythingDue() const noexcept { return !FDue.Empty() || FScopes.AnyDue(); }
    // Outside a drain, with something due: makes sure a drain comes.
    void WakeForDue() noexcept override;

    // TEntryHost, for the layers over the pool (work groups).
    void RequireOwnerThread(const char* Operation) const override;
    void QueueEntry(TWorkEntry& Entry) override;
    std::int32_t RemoveQueued(const TWorkScope& Scope) override;
    TScopeRegistry& Scopes() noexcept override { return FScopes; }
    void ScopeClosed(const TWorkScope& Scope) noexcept override;
    bool DrainBoth() override;
    void WaitForArrival(std::chrono::nanoseconds Timeout) override;
    bool AddEntry(std::unique_ptr<TWorkEntry> Entry, const char* Operation);

    std::int32_t WithdrawWhere(const std::function<bool(const TObject*)>& Pick, std::uint64_t& TakenBefore);
    std::string WorkerName(std::size_t Index) const;
    TVelmoraSettings MakeSettings();
    void ClearQueues() noexcept;
    // Stops and waits for every worker but Self (a worker of this pool
    // destroying it, or null), whom it lets go instead.
    void StopWorkers(TVelmoraThread* Self);

    TThreadCount FThreadCount = tcAutomatic;
    std::int32_t FThreadCountManual = 4;
    std::int32_t FThreadCountUse = 0;  // worker count chosen by the last Start
    bool FAutoFreeData = true;
    bool FAutoFreeResults = true;
    bool FAutoFreeMessages = true;
    bool FAutoFreeParameters = true;
    TThreadStartCallback EThreadStartCallback;
    TThreadFinishedCallback EThreadFinishedCallback;
    TThreadWorkerCallback EThreadWorkerCallback;
    std::shared_ptr<TThreadResultsCallback> EThreadResultsCallback =
        std::make_shared<TThreadResultsCallback>();
    std::shared_ptr<TThreadMessage> EThreadMessage = std::make_shared<TThreadMessage>();
    // The running workers; empty when stopped. An element stays null when
    // building that worker failed.
    std::vector<std::unique_ptr<TVelmoraThread>> FThreads;
    bool FReportProgress = true;
    // This thread keeps the memory of settled entries for reuse while the
    // pool lives (internal/EntryMemory.h).
    TEntryMemoryUser FEntryMemory;
    // The scopes of entries (work groups), kept while in use; destroyed
    // after the workers have stopped (declared before FShared and the
    // queues' users). Owner's thread only.
    TScopeRegistry FScopes;
    // What the workers share with the pool: spare markers, the owner's
    // wake-up, the work count behind WorkLeft, the lost reports
    // (internal/PoolShared.h).
    TPoolShared FShared{this};
    std::shared_ptr<TThreadErrorCallback> EThreadErrorCallback = std::make_shared<TThreadErrorCallback>();
    bool FAutoFreeErrors = true;
    std::string FThreadNamePrefix = "velmora";
    // The counts of the workers stopped so far, and of the items cancelled;
    // owner's thread only.
    TVelmoraThread::TCounts FRetired;
    std::uint64_t FCancelled = 0;
    // The thread that created the pool.
    const std::thread::id FOwnerThread = std::this_thread::get_id();
    // The innermost drain running on the owner's thread, linked to the ones
    // it runs inside; the destructor tells them all. Owner's thread only.
    TDrainGuard* FDrains = nullptr;
    // Behind HandedOutSoFar(); owner's thread only.
    std::uint64_t FHandedOut = 0;
    // Entries that settle in a drain and reached none (removed, cleared, or
    // lost), oldest first, for the end of the next outermost drain. Owner's
    // thread only.
    TEntryList FDue;
    // Set as the destructor begins: entries are then abandoned, unsettled.
    bool FDestroying = false;
    // The report whose parts (its error, its result) the result drains are
    // handing out now: its scope, pinned until the last, and how many are
    // still to come. Owner's thread only.
    struct TPartsInHand {
        TWorkScope* Scope = nullptr;
        std::uint8_t Left = 0;
    } FReport;
    // The scope of what a handler holds now (behind CurrentGroup()), pinned
    // while it does; null for a plain object and outside the handlers.
    TWorkScope* FCurrentScope = nullptr;
    std::shared_ptr<TThreadResultsCallback> EThreadDroppedCallback =
        std::make_shared<TThreadResultsCallback>();
};

}  // namespace velmora
