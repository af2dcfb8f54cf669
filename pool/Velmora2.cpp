#include "pool/Velmora2.h"

#include <stdexcept>
#include <string>

#include "platform/ProcessorCount.h"

namespace velmora {
namespace {

bool IsProgressMarker(const TObject& Obj) { return dynamic_cast<const TProgress*>(&Obj) != nullptr; }
bool IsAnyObject(const TObject&) { return true; }

}  // namespace

TVelmora2::TVelmora2(TComponent* AOwner) : TComponent(AOwner) {}

TVelmora2::~TVelmora2() {
    // Clear first so that workers find no more work, then stop them; what they
    // queued while we waited is freed by the second Clear. The queues
    // themselves go with the members, after the workers are gone.
    Clear();
    try {
        Stop();
    } catch (...) {
        // WaitFor failed for some worker (it cannot wait for itself). The
        // destructors of the workers still in FThreads stop and join them;
        // do that now, before the queues are touched again.
        FThreads.clear();
    }
    Clear();
    if (FAutoFreeParameters) FreeAndNil(Parameters);
}

TVelmoraSettings TVelmora2::MakeSettings() {
    TVelmoraSettings Settings;
    Settings.WorkerCallback = EThreadWorkerCallback;
    Settings.ThreadPriority = ThreadPriority;
    Settings.ThreadStartCallback = EThreadStartCallback;
    Settings.ThreadFinishedCallback = EThreadFinishedCallback;
    Settings.WorkMessageQueue = &WorkMessageQueue;
    Settings.MessageQueue = &MessageQueue;
    Settings.ResultMessageQueue = &ResultMessageQueue;
    Settings.Parameters = Parameters;
    Settings.AutoFreeData = FAutoFreeData;
    Settings.AutoFreeResults = FAutoFreeResults;
    Settings.ReportProgress = FReportProgress;
    return Settings;
}

void TVelmora2::Start() {
    // A second Start would replace the running workers with new ones and
    // leave the old ones running with nobody to stop them.
    if (Active()) return;

    FThreadCountUse = FThreadCount == tcAutomatic ? CPUCount() : FThreadCountManual;
    if (FThreadCountUse < 0)
        throw std::out_of_range("TVelmora2::Start: ThreadCountManual is negative (" +
                                std::to_string(FThreadCountUse) + ")");

    const TVelmoraSettings Settings = MakeSettings();
    FThreads.resize(static_cast<std::size_t>(FThreadCountUse));
    // Each worker starts as soon as it is built, so the first ones may take
    // work while later ones are still being built. If one cannot be built,
    // the exception leaves here: the workers before it keep running, its
    // element and the ones after it stay null.
    for (auto& Worker : FThreads) Worker = std::make_unique<TVelmoraThread>(Settings);
}

void TVelmora2::TerminateAllThreads() {
    // Every worker is told first, so that they all wind down together while
    // we wait for the first.
    for (const auto& Worker : FThreads) {
        if (Worker) Worker->Terminate();
    }
    for (auto& Worker : FThreads) {
        if (!Worker) continue;
        Worker->WaitFor();
        Worker.reset();
    }
    FThreads.clear();
}

bool TVelmora2::AddWork(TObject* Data) {
    // A null would be counted but never reported done.
    if (Data == nullptr) return false;
    WorkMessageQueue.Add(Data);
    ++FWorkToDo;
    return true;
}

void TVelmora2::Clear() noexcept {
    if (!FReportProgress) {
        WorkMessageQueue.Clear();
        MessageQueue.Clear();
        ResultMessageQueue.Clear();
        FWorkToDo = 0;
        return;
    }
    // Each counted item is either still in the work queue or has been (or
    // will be) answered by exactly one marker; removing either settles it.
    // Counting as the items go out keeps this exact while workers race us.
    const std::uint64_t Unqueued = static_cast<std::uint64_t>(WorkMessageQueue.ClearCounting(IsAnyObject));
    MessageQueue.Clear();
    const std::uint64_t Markers = static_cast<std::uint64_t>(ResultMessageQueue.ClearCounting(IsProgressMarker));
    FWorkToDo -= Unqueued + Markers;
}

void TVelmora2::CheckIncomingMessages() {
    while (MessageQueue.Count() > 0) {
        TObject* Popped = MessageQueue.Pop();
        if (Popped == nullptr) continue;  // another consumer was faster
        if (EThreadMessage) EThreadMessage(this, Popped);
        if (FAutoFreeMessages) FreeAndNil(Popped);
    }
}

void TVelmora2::CheckIncomingResults() {
    while (ResultMessageQueue.Count() > 0) {
        TObject* Popped = ResultMessageQueue.Pop();
        if (Popped == nullptr) continue;
        if (IsProgressMarker(*Popped)) {
            --FWorkToDo;
            FreeAndNil(Popped);
            continue;
        }
        if (EThreadResultsCallback) EThreadResultsCallback(this, Popped);
        if (FAutoFreeResults) FreeAndNil(Popped);
    }
}

}  // namespace velmora
