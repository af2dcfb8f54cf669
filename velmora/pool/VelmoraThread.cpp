#include <velmora/pool/VelmoraThread.h>

#include <chrono>
#include <memory>

#include <velmora/pool/VelmoraMessageQueue.h>
#include <velmora/pool/internal/OwnerWakeUp.h>

namespace velmora {
namespace {

// The longest an idle worker waits before it looks at the work queue again,
// even when no Add wakes it.
constexpr std::chrono::milliseconds IdleWait{15};

thread_local TVelmoraThread* CurrentWorker = nullptr;

}  // namespace

TVelmoraThread* TVelmoraThread::Current() noexcept { return CurrentWorker; }

void TVelmoraThread::Orphan() noexcept {
    // Both fields are read later by this same thread only.
    FOrphaned = true;
    SetFreeOnTerminate(true);
}

TVelmoraThread::TVelmoraThread(TVelmoraSettings ThreadSettings)
    : FSettings(std::move(ThreadSettings)), FSpareMarkers(FSettings.SpareMarkers) {
    SetPriority(FSettings.ThreadPriority);
    Start();
}

TVelmoraThread::~TVelmoraThread() { TerminateAndWait(); }

void TVelmoraThread::SendMessage(TObject* MessageObject) {
    if (MessageObject == nullptr) return;
    if (FOrphaned) {
        delete MessageObject;  // the pool and its queues are gone
        return;
    }
    FSettings.MessageQueue->Add(MessageObject);
    if (FSettings.OwnerWakeUp != nullptr) FSettings.OwnerWakeUp->Arrived();
}

void TVelmoraThread::SendMessage(std::unique_ptr<TObject> MessageObject) {
    SendMessage(MessageObject.get());
    static_cast<void>(MessageObject.release());  // queued, or freed if orphaned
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
    TObject* WorkItem = nullptr;
    if (!TakeWork(WorkItem)) return;
    CallWorker(WorkItem);
    if (FOrphaned) {
        // The pool was destroyed by the callback: nothing to report to.
        if (FSettings.AutoFreeData) FreeAndNil(WorkItem);
        if (FSettings.AutoFreeResults) FreeAndNil(FResults);
        return;
    }
    Report(WorkItem);
}

// Take: the next work item, or, when there is none (or it is a null, which
// counts as none), a wait for an Add or a Stop, never longer than IdleWait.
bool TVelmoraThread::TakeWork(TObject*& WorkItem) {
    TVelmoraMessageQueue& Work = *FSettings.WorkMessageQueue;
    if (Work.TakeForDrain(WorkItem) && WorkItem != nullptr) return true;
    Work.WaitForItem(IdleWait, *this);
    return false;
}

// Call: the worker callback, with the item and a fresh results slot. Its
// exceptions are dropped; the pass goes on with WorkItem and FResults as the
// callback left them.
void TVelmoraThread::CallWorker(TObject*& WorkItem) {
    if (!FSettings.WorkerCallback) return;
    FResults = nullptr;
    try {
        FSettings.WorkerCallback(this, FSettings.Parameters, WorkItem, FResults);
    } catch (...) {
    }
}

// Report: the item's marker and its result, in that order and one locked
// step; the item is freed before either is queued, so the owner never meets
// them while the item is still alive.
void TVelmoraThread::Report(TObject*& WorkItem) {
    // Made before anything else happens to the item: if it cannot be made,
    // the pass ends here, with the item neither freed nor answered.
    std::unique_ptr<TProgress> Marker;
    if (FSettings.ReportProgress) Marker = FSpareMarkers.Take();

    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);

    TVelmoraMessageQueue& Results = *FSettings.ResultMessageQueue;
    const bool QueueResult = !Terminated() && FResults != nullptr;
    if (Marker) {
        Results.AddMarkerAndResult(Marker, QueueResult ? FResults : nullptr);
    } else if (QueueResult) {
        Results.Add(FResults);
    }
    if ((FSettings.ReportProgress || QueueResult) && FSettings.OwnerWakeUp != nullptr)
        FSettings.OwnerWakeUp->Arrived();
    if (QueueResult)
        FResults = nullptr;
    else if (FSettings.AutoFreeResults)
        FreeAndNil(FResults);
}

}  // namespace velmora
