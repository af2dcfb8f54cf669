#include <velmora/pool/VelmoraThread.h>

#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include <stdexcept>

#include <velmora/pool/TaskItem.h>
#include <velmora/pool/VelmoraMessageQueue.h>
#include <velmora/pool/internal/Envelopes.h>
#include <velmora/pool/internal/PoolShared.h>
#include <velmora/pool/internal/WorkError.h>

namespace velmora {
namespace {

// How long a worker that could not make a marker (memory is short) pauses
// before it tries again.
constexpr std::chrono::milliseconds MemoryShortPause{15};

thread_local TVelmoraThread* CurrentWorker = nullptr;

}  // namespace

TVelmoraThread* TVelmoraThread::Current() noexcept { return CurrentWorker; }

void TVelmoraThread::Orphan() noexcept {
    // Both fields are read later by this same thread only.
    FOrphaned = true;
    SetFreeOnTerminate(true);
}

namespace {

// A worker is always one of a pool's: the settings must name its queues and
// shared state.
TVelmoraSettings RequirePool(TVelmoraSettings Settings) {
    if (Settings.Shared == nullptr || Settings.WorkMessageQueue == nullptr ||
        Settings.MessageQueue == nullptr || Settings.ResultMessageQueue == nullptr)
        throw std::invalid_argument(
            "TVelmoraThread: the settings name no pool (its queues and shared state)");
    return Settings;
}

}  // namespace

TVelmoraThread::TVelmoraThread(TVelmoraSettings ThreadSettings, const std::string& Name)
    : FSettings(RequirePool(std::move(ThreadSettings))),
      FShared(*FSettings.Shared),
      FSpareMarkers(&FShared.SpareMarkers) {
    SetPriority(FSettings.ThreadPriority);
    SetName(Name);
    Start();
}

TVelmoraThread::~TVelmoraThread() {
    // An idle worker sleeps until an add or a stop wakes it: told to stop
    // first, then woken (the idle signal's order), unless the owner did both.
    // An orphan frees itself on its own thread, after its pool and the pool's
    // queues are gone: it sleeps on nothing, and must not touch them.
    Terminate();
    if (!FOrphaned) FSettings.WorkMessageQueue->WakeAllWaiters();
    TerminateAndWait();
}

void TVelmoraThread::SendMessage(TObject* MessageObject) {
    if (MessageObject == nullptr) return;
    if (FOrphaned) {
        delete MessageObject;  // the pool and its queues are gone
        return;
    }
    if (FEnvelope && FEnvelope->Group != nullptr) {
        // Goes with its group's id, so that a cancel of the group drops it.
        QueueMessageEnvelope(MessageObject, false);
        return;
    }
    FSettings.MessageQueue->Add(MessageObject);
    FShared.OwnerWakeUp.Arrived();
}

void TVelmoraThread::SendTaskNote(std::unique_ptr<TTaskNote> Note) {
    if (!Note) return;
    if (FOrphaned) return;  // the pool and its queues are gone: freed here
    QueueMessageEnvelope(Note.get(), true);
    static_cast<void>(Note.release());  // queued: the pool's now
}

void TVelmoraThread::QueueMessageEnvelope(TObject* Message, bool IsTaskNote) {
    const std::uint64_t GroupId =
        FEnvelope && FEnvelope->Group != nullptr ? FEnvelope->Group->Id : std::uint64_t{0};
    auto Envelope = std::make_unique<TMessageEnvelope>(GroupId, Message, IsTaskNote);
    try {
        FSettings.MessageQueue->Add(Envelope.get());
    } catch (...) {
        Envelope->Message = nullptr;  // still the caller's
        throw;
    }
    static_cast<void>(Envelope.release());
    FShared.OwnerWakeUp.Arrived();
}

void TVelmoraThread::SendMessage(std::unique_ptr<TObject> MessageObject) {
    SendMessage(MessageObject.get());
    static_cast<void>(MessageObject.release());  // queued, or freed if orphaned
}

bool TVelmoraThread::AddWork(TObject* WorkData) { return QueueFollowUp(WorkData, false); }

bool TVelmoraThread::AddTask(std::unique_ptr<TTaskItem> Task) {
    if (!QueueFollowUp(Task.get(), true)) return false;
    static_cast<void>(Task.release());  // queued, or freed if orphaned
    return true;
}

bool TVelmoraThread::QueueFollowUp(TObject* WorkData, bool IsTask) {
    if (WorkData == nullptr || Cancelled()) return false;
    if (FOrphaned) {
        delete WorkData;  // the pool and its queues are gone
        return true;
    }
    // Follow-up work of a grouped item joins the group; a task always
    // travels in an envelope.
    TGroupState* const Group = FEnvelope ? FEnvelope->Group : nullptr;
    std::unique_ptr<TWorkEnvelope> Envelope;
    if (Group != nullptr || IsTask) Envelope = std::make_unique<TWorkEnvelope>(Group, WorkData, IsTask);
    TObject* const Queued = Envelope ? Envelope.get() : WorkData;
    // Counted before it is queued, and so before the current item's report
    // (see TWorkCount and TGroupState); taken back if it cannot be queued.
    FShared.WorkCount.FollowUpQueued();
    if (Group != nullptr) Group->FollowUpQueued();
    try {
        FSettings.WorkMessageQueue->Add(Queued);
    } catch (...) {
        FShared.WorkCount.FollowUpNotQueued();
        if (Group != nullptr) Group->FollowUpNotQueued();
        if (Envelope) Envelope->Item = nullptr;  // still the caller's
        throw;
    }
    static_cast<void>(Envelope.release());
    return true;
}

bool TVelmoraThread::AddWork(std::unique_ptr<TObject> WorkData) {
    if (!AddWork(WorkData.get())) return false;
    static_cast<void>(WorkData.release());  // queued, or freed if orphaned
    return true;
}

bool TVelmoraThread::Cancelled() const noexcept {
    if (FItemPosition.load(std::memory_order_relaxed) <
        FShared.CancelledBelow.load(std::memory_order_relaxed))
        return true;
    const TGroupState* Group = FGroup.load(std::memory_order_relaxed);
    return Group != nullptr && Group->CancelledForWorkers();
}

TVelmoraThread::TCounts TVelmoraThread::Counts() const noexcept {
    TCounts Counts;
    Counts.Busy = FBusy.load(std::memory_order_relaxed);
    Counts.Done = FDone.load(std::memory_order_acquire);
    Counts.Errors = FErrors.load(std::memory_order_relaxed);
    Counts.MarkersLost = FMarkersLost.load(std::memory_order_relaxed);
    return Counts;
}

void TVelmoraThread::Execute() {
    CurrentWorker = this;
    try {
        if (FSettings.ThreadStartCallback) FSettings.ThreadStartCallback(this, FSettings.Parameters);
        while (!Terminated()) {
            try {
                RunPass();
            } catch (...) {
                // Ends this pass only: the next pass tests Terminated first.
            }
        }
        // An orphan's Parameters may have gone with the pool.
        if (FSettings.ThreadFinishedCallback && !FOrphaned)
            FSettings.ThreadFinishedCallback(this, FSettings.Parameters);
    } catch (...) {
        // A start callback that throws ends the worker; so does nothing else.
    }
}

void TVelmoraThread::RunPass() {
    std::unique_ptr<TProgress> Marker;
    if (!TakeMarker(Marker)) return;
    TObject* WorkItem = nullptr;
    if (!TakeWork(WorkItem)) {
        if (Marker) FSpareMarkers.PutBack(std::move(Marker));
        return;
    }
    FBusy.store(true, std::memory_order_relaxed);
    if (FEnvelope && FEnvelope->Group != nullptr && FEnvelope->Group->CancelledForWorkers()) {
        FResults = nullptr;  // its group was cancelled since it was queued: not run at all
        FTaskEnd = TSettled::Cancelled;
    } else if (FEnvelope && FEnvelope->IsTask) {
        RunTask();
    } else {
        CallWorker(WorkItem);
    }
    if (FOrphaned) {
        DropOrphaned(WorkItem);
        return;
    }
    Report(WorkItem, Marker);  // counts the item in FDone
    // Without markers the count learns of the item only now, so that Clear
    // never settles one that is still running.
    if (!FSettings.ReportProgress) FShared.WorkCount.FinishedWithoutMarker();
    FBusy.store(false, std::memory_order_relaxed);
}

// The marker first: an item, once taken, can always be answered. False when
// no marker can be made: the pass then ends before anything is taken.
bool TVelmoraThread::TakeMarker(std::unique_ptr<TProgress>& Marker) {
    if (!FSettings.ReportProgress) return true;
    try {
        Marker = FSpareMarkers.Take();
        return true;
    } catch (const std::bad_alloc&) {
        // Memory is short: back off instead of spinning, then try again.
        TThread::Sleep(static_cast<std::int32_t>(MemoryShortPause.count()));
        return false;
    }
}

// Take: the next work item, or, when there is none (or it is a null, which
// counts as none), a wait for an Add or a Stop, however long that takes,
// and one more look, so that the item that ended the wait is taken in this
// same pass. The item's place in the order of takes tells later whether a
// CancelAll came after it was taken.
bool TVelmoraThread::TakeWork(TObject*& WorkItem) {
    TVelmoraMessageQueue& Work = *FSettings.WorkMessageQueue;
    if (TryTake(Work, WorkItem)) return true;
    Work.WaitForItem(*this);
    return !Terminated() && TryTake(Work, WorkItem);
}

bool TVelmoraThread::TryTake(TVelmoraMessageQueue& Work, TObject*& WorkItem) {
    std::uint64_t Position = 0;
    if (!Work.TakeOldest(WorkItem, Position) || WorkItem == nullptr) return false;
    FItemPosition.store(Position, std::memory_order_relaxed);
    if (TWorkEnvelope::Is(*WorkItem)) {
        // The callback sees the item alone; the envelope waits for the
        // report. A task stays in it, to go back with the report.
        FEnvelope.reset(static_cast<TWorkEnvelope*>(WorkItem));
        WorkItem = FEnvelope->IsTask ? nullptr : std::exchange(FEnvelope->Item, nullptr);
        FGroup.store(FEnvelope->Group, std::memory_order_relaxed);
        FTaskEnd = TSettled::Done;
    }
    return true;
}

// Call: the worker callback, with the item and a fresh results slot. Its
// exceptions are dropped, or kept for the owner's error handler; the pass
// goes on with WorkItem and FResults as the callback left them.
void TVelmoraThread::CallWorker(TObject*& WorkItem) {
    if (!FSettings.WorkerCallback) return;
    FResults = nullptr;
    FThrew = false;
    try {
        FSettings.WorkerCallback(this, FSettings.Parameters, WorkItem, FResults);
    } catch (...) {
        FThrew = true;
        FErrors.store(FErrors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (FShared.ErrorsWanted.load()) FError = std::current_exception();
    }
}

// A task runs itself, and keeps what it made for the owner; Run never
// throws, but says whether the task did.
void TVelmoraThread::RunTask() noexcept {
    FResults = nullptr;
    FTaskEnd = static_cast<TTaskItem*>(FEnvelope->Item)->Run(*this);
    FThrew = FTaskEnd == TSettled::Failed;
    if (FThrew) FErrors.store(FErrors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The pool was destroyed by the callback: there is nothing to report to, and
// what the pool would have freed is freed here.
void TVelmoraThread::DropOrphaned(TObject*& WorkItem) noexcept {
    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);
    if (FSettings.AutoFreeResults) FreeAndNil(FResults);
    FError = nullptr;
    FThrew = false;
    FGroup.store(nullptr, std::memory_order_relaxed);
    FEnvelope.reset();  // its group went with the pool; the item is dealt with above
}

// Report: the item's marker, its error and its result, in that order and one
// locked step. The item is freed before any of them is queued, so the owner
// never meets them while the item is still alive; an item whose callback
// threw goes with its error instead, for the owner's error handler.
void TVelmoraThread::Report(TObject*& WorkItem, std::unique_ptr<TProgress>& Marker) {
    std::unique_ptr<TWorkError> Error;
    if (FError) {
        try {
            Error = std::make_unique<TWorkError>(std::exchange(FError, nullptr), WorkItem,
                                                 FSettings.AutoFreeData);
            WorkItem = nullptr;  // goes with the error
        } catch (const std::bad_alloc&) {
            // Dropped, as without an error handler.
        }
    }
    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);

    // The result is dropped when the worker is stopping, or when its item was
    // cancelled and the pool frees results (the ownership table in
    // Velmora2.h says what becomes of it).
    const bool Cancel = Cancelled();
    const bool Dropped = Terminated() || (FSettings.AutoFreeResults && Cancel);
    const bool QueueResult = FResults != nullptr && !Dropped;
    if (Error) Error->ResultFollows = QueueResult;
    const bool Threw = std::exchange(FThrew, false);
    // A grouped item reports through its envelope, which stands for the
    // marker and tells the drain how many of the objects behind it are the
    // item's (internal/Envelopes.h); the marker goes back to the spares.
    TObject* Head = Marker.get();
    if (FEnvelope) {
        FEnvelope->CountsForPool = Marker != nullptr;
        if (Marker) FSpareMarkers.PutBack(std::move(Marker));
        FEnvelope->Outcome = Threw                                       ? TSettled::Failed
                             : Cancel || FTaskEnd == TSettled::Cancelled ? TSettled::Cancelled
                                                                         : TSettled::Done;
        FEnvelope->PartsFollowing = static_cast<std::uint8_t>((Error ? 1 : 0) + (QueueResult ? 1 : 0));
        // From here on the owner may settle the item, and the group go.
        FGroup.store(nullptr, std::memory_order_relaxed);
        Head = FEnvelope.get();
    }
    TObject* const Parts[] = {Head, Error.get(), QueueResult ? FResults : nullptr};
    bool Queued = false;
    try {
        // FDone moves in the same locked step as the report is queued: see
        // the counts' comment in the header.
        Queued = FSettings.ResultMessageQueue->AddInOneStep(Parts, [this]() noexcept {
            FDone.store(FDone.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        });
    } catch (const std::bad_alloc&) {
        CountLostReport(Marker, Error);
        return;
    }
    static_cast<void>(Marker.release());  // now the queue's
    static_cast<void>(FEnvelope.release());
    static_cast<void>(Error.release());
    if (Queued) FShared.OwnerWakeUp.Arrived();
    if (QueueResult)
        FResults = nullptr;
    else if (FSettings.AutoFreeResults)
        FreeAndNil(FResults);
}

// Nothing of the report was queued for want of memory. The item still counts
// as done: FDone first, then the lost marker for the owner's next result
// drain, so that an owner who has counted the loss finds the item done.
void TVelmoraThread::CountLostReport(std::unique_ptr<TProgress>& Marker,
                                     std::unique_ptr<TWorkError>& Error) noexcept {
    FDone.store(FDone.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    const bool MarkerLost = Marker || (FEnvelope && FEnvelope->CountsForPool);
    if (FEnvelope) {
        // Its group learns of it at the owner's next result drain, which
        // pushing needs no memory for. What a task made is in it, not lost.
        // Pushed before the loss is counted: a drain that takes the count
        // over, and so may find WorkLeft() zero, finds the envelope too
        // (models/group-cancel.pml).
        if (!FEnvelope->IsTask) FEnvelope->Outcome = TSettled::Failed;
        FEnvelope->PartsFollowing = 0;
        FShared.LostGroupReports.Push(FEnvelope.release());
    }
    if (MarkerLost) {
        FMarkersLost.store(FMarkersLost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        FShared.WorkCount.ReportLost();
    }
    Marker.reset();
    Error.reset();
    if (FSettings.AutoFreeResults) FreeAndNil(FResults);
    FResults = nullptr;  // with AutoFreeResults off, kept by nobody, as when stopping
}

}  // namespace velmora
