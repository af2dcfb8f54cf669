#include <velmora/pool/VelmoraThread.h>

#include <chrono>
#include <memory>

#include <velmora/pool/VelmoraMessageQueue.h>

namespace velmora {
namespace {

// The longest an idle worker waits before it looks at the work queue again,
// even when no Add wakes it.
constexpr std::chrono::milliseconds IdleWait{15};

// How many spare markers a worker holds at most (see FSpareMarkers).
constexpr std::size_t SpareMarkersPerWorker = 64;

thread_local TVelmoraThread* CurrentWorker = nullptr;

}  // namespace

TVelmoraThread* TVelmoraThread::Current() noexcept { return CurrentWorker; }

void TVelmoraThread::Orphan() noexcept {
    // Both fields are read later by this same thread only.
    FOrphaned = true;
    SetFreeOnTerminate(true);
}

TVelmoraThread::TVelmoraThread(TVelmoraSettings ThreadSettings) : FSettings(std::move(ThreadSettings)) {
    // Reserved now, so that taking spares from the queue never allocates.
    FSpareMarkers.reserve(SpareMarkersPerWorker);
    SetPriority(FSettings.ThreadPriority);
    Start();
}

TVelmoraThread::~TVelmoraThread() {
    TerminateAndWait();
    for (TProgress* Spare : FSpareMarkers) delete Spare;
}

void TVelmoraThread::SendMessage(TObject* MessageObject) {
    if (MessageObject == nullptr) return;
    if (FOrphaned) {
        delete MessageObject;  // the pool and its queues are gone
        return;
    }
    FSettings.MessageQueue->Add(MessageObject);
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
    TVelmoraMessageQueue& Work = *FSettings.WorkMessageQueue;
    TObject* WorkItem = nullptr;
    if (!Work.TakeForDrain(WorkItem) || WorkItem == nullptr) {
        // Empty, or a null item, which counts as empty: wait for an Add or a
        // Stop, but never longer than IdleWait.
        Work.WaitForItem(IdleWait, *this);
        return;
    }

    if (FSettings.WorkerCallback) {
        FResults = nullptr;
        try {
            FSettings.WorkerCallback(this, FSettings.Parameters, WorkItem, FResults);
        } catch (...) {
            // Dropped: the pass goes on with WorkItem and FResults as the
            // callback left them.
        }
    }

    if (FOrphaned) {
        // The pool was destroyed by the callback: nothing to queue into.
        if (FSettings.AutoFreeData) FreeAndNil(WorkItem);
        if (FSettings.AutoFreeResults) FreeAndNil(FResults);
        return;
    }

    // Made before anything else happens to the item: if it cannot be made,
    // the pass ends here, with the item neither freed nor answered.
    std::unique_ptr<TProgress> Marker;
    if (FSettings.ReportProgress) {
        if (FSpareMarkers.empty()) {
            Marker = std::make_unique<TProgress>();
        } else {
            Marker.reset(FSpareMarkers.back());
            FSpareMarkers.pop_back();
        }
    }

    // The item is freed before its marker and result are queued, so the
    // owner never meets either while the item is still alive.
    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);

    TVelmoraMessageQueue& Results = *FSettings.ResultMessageQueue;
    const bool QueueResult = !Terminated() && FResults != nullptr;
    if (Marker) {
        // The marker goes first, so that the owner counts the item done
        // before it sees the item's result; one locked step for both.
        Results.AddMarkerAndResult(Marker, QueueResult ? FResults : nullptr, FSpareMarkers);
    } else if (QueueResult) {
        Results.Add(FResults);
    }
    if (QueueResult)
        FResults = nullptr;
    else if (FSettings.AutoFreeResults)
        FreeAndNil(FResults);
}

}  // namespace velmora
