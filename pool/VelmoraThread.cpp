#include "pool/VelmoraThread.h"

#include "pool/VelmoraMessageQueue.h"

#include <memory>

namespace velmora {
namespace {

// How long an idle worker sleeps before it looks at the work queue again.
constexpr std::int32_t IdleSleepMilliseconds = 15;

}  // namespace

TVelmoraThread::TVelmoraThread(TVelmoraSettings ThreadSettings)
    : FSettings(std::move(ThreadSettings)) {
    SetPriority(FSettings.ThreadPriority);
    Start();
}

TVelmoraThread::~TVelmoraThread() { TerminateAndWait(); }

void TVelmoraThread::SendMessage(TObject* MessageObject) {
    if (MessageObject != nullptr) FSettings.MessageQueue->Add(MessageObject);
}

void TVelmoraThread::Execute() {
    try {
        if (FSettings.ThreadStartCallback) FSettings.ThreadStartCallback(this, FSettings.Parameters);
        while (!Terminated()) {
            try {
                RunPass();
            } catch (...) {
                // Ends this pass only: the next pass tests Terminated first.
            }
        }
        if (FSettings.ThreadFinishedCallback)
            FSettings.ThreadFinishedCallback(this, FSettings.Parameters);
    } catch (...) {
        // A start callback that throws ends the worker; so does nothing else.
    }
}

void TVelmoraThread::RunPass() {
    TObject* WorkItem = FSettings.WorkMessageQueue->Pop();
    if (WorkItem == nullptr) {
        TThread::Sleep(IdleSleepMilliseconds);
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

    // The marker goes first, whatever the callback did, so that the owner
    // counts the item done before it sees the item's result.
    if (FSettings.ReportProgress) {
        auto Marker = std::make_unique<TProgress>();
        FSettings.ResultMessageQueue->Add(Marker.get());
        Marker.release();  // now the queue's
    }

    if (FSettings.AutoFreeData) FreeAndNil(WorkItem);

    if (!Terminated() && FResults != nullptr) {
        FSettings.ResultMessageQueue->Add(FResults);
        FResults = nullptr;
    } else if (FSettings.AutoFreeResults) {
        FreeAndNil(FResults);
    }
}

}  // namespace velmora
