#include <velmora/pool/VelmoraThread.h>

#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <velmora/pool/VelmoraMessageQueue.h>
#include <velmora/pool/internal/PoolShared.h>
#include <velmora/pool/internal/WorkError.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {
namespace {

// How long a worker that could not make a marker (memory is short) pauses
// before it tries again.
constexpr std::chrono::milliseconds MemoryShortPause{15};

thread_local TVelmoraThread* CurrentWorker = nullptr;

}  // namespace

TVelmoraThread* TVelmoraThread::Current() noexcept { return CurrentWorker; }

void TVelmoraThread::Orphan() noexcept {
    // On this worker's own thread, which alone reads the pool afterwards
    // (and now no more); Cancelled() may read the flag on any thread.
    FOrphaned.store(true, std::memory_order_relaxed);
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
    if (!FOrphaned.load(std::memory_order_relaxed)) FSettings.WorkMessageQueue->WakeAllWaiters();
    TerminateAndWait();
}

void TVelmoraThread::SendMessage(TObject* MessageObject) {
    if (MessageObject == nullptr) return;
    if (FOrphaned.load(std::memory_order_relaxed)) {
        delete MessageObject;  // the pool and its queues are gone
        return;
    }
    const TWorkScope* const Scope = FEntry ? FEntry->Scope() : nullptr;
    if (Scope == nullptr) {
        QueueMessage(MessageObject);
        return;
    }
    // Goes with its scope's id, so that a stop of the scope drops it.
    auto Entry = std::make_unique<TMessageEntry>(Scope->Id, MessageObject);
    try {
        QueueMessage(Entry.get());
    } catch (...) {
        static_cast<void>(Entry->ReleaseMessage());  // still the caller's
        throw;
    }
    static_cast<void>(Entry.release());
}

void TVelmoraThread::SendMessage(std::unique_ptr<TObject> MessageObject) {
    SendMessage(MessageObject.get());
    static_cast<void>(MessageObject.release());  // queued, or freed if orphaned
}

void TVelmoraThread::QueueMessageEntry(std::unique_ptr<TMessageEntry> Entry) {
    if (!Entry || FOrphaned.load(std::memory_order_relaxed)) return;  // freed here
    const TWorkScope* const Scope = FEntry ? FEntry->Scope() : nullptr;
    Entry->FScopeId = Scope != nullptr ? Scope->Id : 0;
    QueueMessage(Entry.get());
    static_cast<void>(Entry.release());  // queued: the pool's now
}

void TVelmoraThread::QueueMessage(TObject* Message) {
    FSettings.MessageQueue->Add(Message);
    FShared.OwnerWakeUp.Arrived();
}

bool TVelmoraThread::AddWork(TObject* WorkData) { return QueueFollowUp(WorkData); }

bool TVelmoraThread::AddWork(std::unique_ptr<TObject> WorkData) {
    if (!AddWork(WorkData.get())) return false;
    static_cast<void>(WorkData.release());  // queued
    return true;
}

bool TVelmoraThread::QueueFollowUp(TObject* WorkData) {
    if (WorkData == nullptr || Cancelled()) return false;
    // Follow-up work of an item of a scope joins the scope, in an entry of
    // its own.
    TWorkScope* const Scope = FEntry ? FEntry->Scope() : nullptr;
    if (Scope == nullptr) {
        EnqueueFollowUp(WorkData, nullptr);
        return true;
    }
    auto Entry = std::make_unique<TWorkEntry>(WorkData, Scope);
    try {
        EnqueueFollowUp(Entry.get(), Scope);
    } catch (...) {
        static_cast<void>(Entry->ReleaseItem());  // still the caller's
        throw;
    }
    static_cast<void>(Entry.release());  // queued: the pool's now
    return true;
}

bool TVelmoraThread::QueueFollowUpEntry(std::unique_ptr<TWorkEntry> Entry) {
    if (!Entry || Cancelled()) return false;  // freed here
    TWorkScope* const Scope = FEntry ? FEntry->Scope() : nullptr;
    Entry->SetScope(Scope);
    EnqueueFollowUp(Entry.get(), Scope);
    static_cast<void>(Entry.release());  // queued: the pool's now
    return true;
}

void TVelmoraThread::EnqueueFollowUp(TObject* Queued, TWorkScope* Scope) {
    // Counted before it is queued, and so before the current item's report
    // (see TWorkCount and TWorkScope); taken back if it cannot be queued.
    FShared.WorkCount.FollowUpQueued();
    if (Scope != nullptr) Scope->FollowUpQueued();
    try {
        FSettings.WorkMessageQueue->Add(Queued);
    } catch (...) {
        FShared.WorkCount.FollowUpNotQueued();
        if (Scope != nullptr) Scope->FollowUpNotQueued();
        throw;
    }
}

bool TVelmoraThread::Cancelled() const noexcept {
    // An orphan's pool is gone: there is nobody to report to. Tested first,
    // since the pool's shared state went with it.
    if (FOrphaned.load(std::memory_order_relaxed)) return true;
    if (FItemPosition.load(std::memory_order_relaxed) <
        FShared.CancelledBelow.load(std::memory_order_relaxed))
        return true;
    const TWorkEntry* const Entry = FCurrentEntry.load(std::memory_order_relaxed);
    return Entry != nullptr && Entry->StopRequested();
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
        if (FSettings.ThreadFinishedCallback && !FOrphaned.load(std::memory_order_relaxed))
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
    if (FEntry && FEntry->StopRequested()) {
        FResults = nullptr;  // stopped since it was queued: not run at all
        FEntryEnd = TSettled::Cancelled;
    } else if (FEntry && FEntry->RunsItself()) {
        RunEntry();
    } else {
        CallWorker(WorkItem);
    }
    if (FOrphaned.load(std::memory_order_relaxed)) {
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
    if (TWorkEntry* Entry = FEntries.AsEntry(*WorkItem)) {
        // The callback sees the item the entry carries, alone; the entry
        // waits for the report.
        FEntry.reset(Entry);
        WorkItem = Entry->ReleaseItem();
        FCurrentEntry.store(Entry, std::memory_order_relaxed);
        FEntryEnd = TSettled::Done;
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

// An entry that runs itself keeps what it made for the owner; Run never
// throws, but says whether the work did.
void TVelmoraThread::RunEntry() noexcept {
    FResults = nullptr;
    FEntryEnd = FEntry->FTable->Run(*FEntry, *this);
    FThrew = FEntryEnd == TSettled::Failed;
    if (FThrew) FErrors.store(FErrors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The pool was destroyed by the callback: there is nothing to report to, and
// what the pool would have freed is freed here.
void TVelmoraThread::DropOrphaned(TObject*& WorkItem) noexcept {
    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);
    if (FSettings.AutoFreeResults) FreeAndNil(FResults);
    FError = nullptr;
    FThrew = false;
    FCurrentEntry.store(nullptr, std::memory_order_relaxed);
    FEntry.reset();  // abandoned: its scope went with the pool; the item is dealt with above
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
    // An entry reports itself, standing for the marker, and tells the drain
    // how the item ended and how many of the objects behind it are the
    // item's; the marker goes back to the spares. An item whose result was
    // dropped handed nothing out: it ends as cancelled (see TSettled).
    TObject* Head = Marker.get();
    if (FEntry) {
        FEntry->FCountsForPool = Marker != nullptr;
        if (Marker) FSpareMarkers.PutBack(std::move(Marker));
        const bool ResultDropped = FResults != nullptr && Dropped;
        FEntry->FOutcome = Threw                                                         ? TSettled::Failed
                           : Cancel || ResultDropped || FEntryEnd == TSettled::Cancelled ? TSettled::Cancelled
                                                                                         : TSettled::Done;
        FEntry->FPartsFollowing = static_cast<std::uint8_t>((Error ? 1 : 0) + (QueueResult ? 1 : 0));
        // From here on the owner may settle the entry, and its scope go.
        FCurrentEntry.store(nullptr, std::memory_order_relaxed);
        Head = FEntry.get();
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
    static_cast<void>(FEntry.release());
    static_cast<void>(Error.release());
    if (Queued) FShared.OwnerWakeUp.Arrived();
    if (QueueResult)
        FResults = nullptr;
    else if (FSettings.AutoFreeResults)
        FreeAndNil(FResults);
}

// Nothing of the report was queued for want of memory. The item still counts
// as done: FDone first, then the loss, handed to the owner's next result
// drain (internal/LostReports.h), so that an owner who has counted the loss
// finds the item done. An entry that carried an item lost its result and
// ends as failed; one that ran itself holds what it made.
void TVelmoraThread::CountLostReport(std::unique_ptr<TProgress>& Marker,
                                     std::unique_ptr<TWorkError>& Error) noexcept {
    FDone.store(FDone.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    const bool MarkerLost = Marker || (FEntry && FEntry->FCountsForPool);
    if (FEntry) {
        if (!FEntry->RunsItself()) FEntry->FOutcome = TSettled::Failed;
        FEntry->FPartsFollowing = 0;
    }
    if (MarkerLost)
        FMarkersLost.store(FMarkersLost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    FShared.LostReports.Lost(FEntry.release(), MarkerLost);
    Marker.reset();
    Error.reset();
    if (FSettings.AutoFreeResults) FreeAndNil(FResults);
    FResults = nullptr;  // with AutoFreeResults off, kept by nobody, as when stopping
}

}  // namespace velmora
