// TVelmoraThread: one worker of the pool.
//
// The worker loop, with the points where user code runs; each step of a pass
// is one function in VelmoraThread.cpp:
//
//   [ThreadStartCallback]                  once; if it throws, the worker ends
//   while not Terminated:                   one pass:
//     marker: if ReportProgress: have a TProgress marker in hand (spare or
//             new); if memory is short: pause, next pass
//     take:   item := the oldest in WorkMessageQueue
//             if item is null: wait for an Add or a Stop (no time-out),
//               and Pop once more; if still null: next pass
//             if item is an entry (WorkEntry.h): take the item it carries
//               out, keep the entry for the report
//     call:   Results := null; [WorkerCallback(item, Results)], or the
//               entry's Run when it runs itself; neither if the entry's
//               scope was stopped since it was queued
//             exceptions dropped, or kept for the owner (an error handler is set)
//     if the callback destroyed the pool: free what the pool would, next pass
//     report: if an exception was kept: the item goes with it, as a TWorkError
//             else if AutoFreeData: free what the callback left in item
//             in one locked step queue the marker (for an entry, the entry
//               itself instead, which tells how the item ended), the error,
//               and Results if set, not Terminated, and not Cancelled with
//               AutoFreeResults; and count the item done
//             a Results not queued: if AutoFreeResults: free it
//             if memory is short: nothing queued, the item counts done and
//               its marker lost, for the owner's next result drain
//   [ThreadFinishedCallback]                exceptions dropped
//
// Every pass has its own guard: an exception ends that pass only, and no
// error ever leaves the worker. The marker is in hand before an item is
// taken, and the report is queued all or nothing: if memory runs out, the
// item's loss is counted instead (TWorkCount::ReportLost), and the owner's
// next result drain counts the item done, so WorkFinished() still comes true. A pass
// that has begun always runs to its end; Terminated is tested before each
// pass and again before the result is queued. Per item, the marker enters
// the result queue before the result, and both after the item has been
// freed (AutoFreeData).
//
// Idle: a worker that finds the work queue empty (or takes a null from it)
// waits on the queue. An Add wakes one waiting worker at once, and the pool's
// Stop wakes them all; an idle worker is never woken otherwise, so an idle
// pool costs no CPU.
//
// Ownership: the table in Velmora2.h.
//
// Thread safety: SendMessage() and Terminated() are for the worker callback
// on this worker's thread (Terminated() is safe from any thread). The worker
// is built, stopped, waited for and destroyed by the pool on its owner's
// thread. The callbacks of all workers run at the same time, on the same
// target and with the same Parameters.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <velmora/platform/Thread.h>
#include <velmora/pool/Progress.h>
#include <velmora/pool/TaskItem.h>
#include <velmora/pool/VelmoraSettings.h>
#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/internal/EntrySieve.h>
#include <velmora/pool/internal/SpareMarkers.h>

namespace velmora {

class TVelmoraMessageQueue;
class TWorkError;
class TWorkScope;
struct TPoolShared;

class TVelmoraThread final : public TThread {
public:
    // Copies the settings, puts ThreadPriority in force and starts the thread.
    // Throws std::invalid_argument when the settings name no pool (queues
    // and shared state), std::system_error when the thread cannot be created
    // or the host refuses the priority; no thread is left running then.
    // Name, when given, names the operating-system thread (at most 15
    // characters are kept).
    explicit TVelmoraThread(TVelmoraSettings ThreadSettings, const std::string& Name = {});

    // Stops the thread and waits for it if the owner has not. Frees neither
    // the results slot nor Data (only the worker's spare markers).
    ~TVelmoraThread() override;

    // Queues MessageObject for the owner's message handler; the pool owns it
    // from now on. A null is ignored. Throws std::bad_alloc when the queue
    // cannot grow: the caller then still owns MessageObject.
    void SendMessage(TObject* MessageObject);
    // The same, with the ownership in the type: when it throws, the message
    // is freed with MessageObject.
    void SendMessage(std::unique_ptr<TObject> MessageObject);

    // Follow-up work, for the worker callback on this worker's thread (a
    // directory walk that finds a subdirectory, a tile that splits): queues
    // Data as if the owner had added it, in the current item's work group if
    // it has one, and the pool counts it outstanding before it counts the
    // current item done, so WorkFinished() never comes true while follow-up
    // work is queued or running. A null is refused, and so is follow-up work
    // of an item that was cancelled (Cancelled(), which is also true once a
    // callback destroyed the pool): false, and the caller still owns Data.
    // Throws std::bad_alloc when the queue cannot grow (the caller still owns
    // Data). The unique_ptr overload frees Data whenever it is not queued.
    bool AddWork(TObject* Data);
    bool AddWork(std::unique_ptr<TObject> Data);
    // The same for a task (velmora/pool/TaskItem.h): it joins the current
    // item's group, if it has one. The task is freed whenever it is not
    // queued.
    bool AddTask(std::unique_ptr<TTaskItem> Task) { return QueueFollowUpEntry(std::move(Task)); }

    // For a task running on this worker: queues Note for the owner's message
    // drain, which delivers it (TTaskNote::Deliver), or frees it unread once
    // the task's group is cancelled. A null is ignored, and so is a note once
    // a callback destroyed the pool (it is freed). Throws std::bad_alloc when
    // the queue cannot grow (Note is freed).
    void SendTaskNote(std::unique_ptr<TTaskNote> Note) { QueueMessageEntry(std::move(Note)); }

    using TThread::Terminated;

    // True once the owner has cancelled the item this worker is working on
    // (TVelmora2::CancelAll, or TWorkGroup::Cancel for an item of a group),
    // or the pool is gone (a callback destroyed it): a long callback may
    // read it to give up early. What becomes of its result: the ownership
    // table in Velmora2.h. Its marker is queued as always. For the worker
    // callback; safe from any thread while the callback runs.
    bool Cancelled() const noexcept;

    // What this worker has done so far, for the pool's statistics. Each
    // count is the worker's own, read without a lock. Safe from any thread.
    struct TCounts {
        bool Busy = false;              // working on an item now
        std::uint64_t Done = 0;         // items finished
        std::uint64_t Errors = 0;       // worker callbacks that threw
        std::uint64_t MarkersLost = 0;  // markers not queued for want of memory, so far

        TCounts& operator+=(const TCounts& Other) noexcept {
            Done += Other.Done;
            Errors += Other.Errors;
            MarkersLost += Other.MarkersLost;
            return *this;
        }
    };
    TCounts Counts() const noexcept;

    // The worker whose thread calls this, or null on any other thread.
    static TVelmoraThread* Current() noexcept;

    // For the pool destroyed from this worker's own callback, on this
    // worker's thread: the worker no longer touches the pool (messages sent
    // are freed, nothing more is queued), skips its finished callback, and
    // frees itself once its callback has returned.
    void Orphan() noexcept;

    // A spare slot for callbacks; the pool never reads or writes it.
    TObject* Data = nullptr;

protected:
    void Execute() override;

private:
    // One pass of the loop, in its steps.
    void RunPass();
    bool TakeMarker(std::unique_ptr<TProgress>& Marker);
    bool TakeWork(TObject*& WorkItem);
    bool TryTake(TVelmoraMessageQueue& Work, TObject*& WorkItem);
    void CallWorker(TObject*& WorkItem);
    void RunEntry() noexcept;
    bool QueueFollowUp(TObject* WorkData);
    bool QueueFollowUpEntry(std::unique_ptr<TWorkEntry> Entry);
    void EnqueueFollowUp(TObject* Queued, TWorkScope* Scope);
    void QueueMessageEntry(std::unique_ptr<TMessageEntry> Entry);
    void QueueMessage(TObject* Message);
    void DropOrphaned(TObject*& WorkItem) noexcept;
    void Report(TObject*& WorkItem, std::unique_ptr<TProgress>& Marker);
    void CountLostReport(std::unique_ptr<TProgress>& Marker, std::unique_ptr<TWorkError>& Error) noexcept;

    const TVelmoraSettings FSettings;
    TPoolShared& FShared;  // the pool's, which outlives its workers, unless orphaned
    // Touched by the worker thread only: the results slot, the exception
    // the callback threw (kept only while the pool has an error handler), and the spare
    // markers.
    TObject* FResults = nullptr;
    std::exception_ptr FError;
    bool FThrew = false;  // the callback threw, kept or not
    // The current item's entry, when it came as one (WorkEntry.h): it goes
    // back to the owner as the item's report. FEntryEnd: how an entry that
    // runs itself ended (Done for other items).
    std::unique_ptr<TWorkEntry> FEntry;
    TSettled FEntryEnd = TSettled::Done;
    TEntrySieve<TWorkEntry> FEntries;
    TMarkerCache FSpareMarkers;
    // Set by Orphan(), on this worker's thread; read by Cancelled() on any.
    std::atomic<bool> FOrphaned{false};

    // The current item's place in the order of takes from the work queue,
    // against which a CancelAll is told (TPoolShared::CancelledBelow). Set
    // by the worker thread before it runs the callback; read by the
    // callback's thread.
    std::atomic<std::uint64_t> FItemPosition{0};
    // The current item's entry, or null; for Cancelled() on any thread. Set
    // by the worker thread while the item is out, so its scope lives.
    std::atomic<const TWorkEntry*> FCurrentEntry{nullptr};

    // Written by this worker and read by anyone, on a cache line of their
    // own. Relaxed, except FDone: raised with release order in the locked
    // step that queues the item's report (Report, through AddInOneStep),
    // so that a reader who sees the count finds the report, and an owner
    // who has drained the report finds the count. The others are counts or
    // a flag that no other memory depends on.
    alignas(64) std::atomic<bool> FBusy{false};
    std::atomic<std::uint64_t> FDone{0};
    std::atomic<std::uint64_t> FErrors{0};
    std::atomic<std::uint64_t> FMarkersLost{0};
};

}  // namespace velmora
