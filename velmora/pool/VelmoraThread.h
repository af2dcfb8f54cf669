// TVelmoraThread: one worker of the pool.
//
// The worker loop, with the points where user code runs; each step of a pass
// is one function in VelmoraThread.cpp:
//
//   [ThreadStartCallback]                  once; if it throws, the worker ends
//   while not Terminated:                   one pass:
//     take:   item := WorkMessageQueue.Pop
//             if item is null: wait for an Add or a Stop, at most 15 ms; next pass
//     call:   Results := null; [WorkerCallback(item, Results)]   exceptions dropped
//     report: if ReportProgress: make a TProgress marker
//             if AutoFreeData: free what the callback left in item
//             if not Terminated and Results set: queue marker and Results, in one step
//             else: queue the marker; if AutoFreeResults: free Results
//   [ThreadFinishedCallback]                exceptions dropped
//
// Every pass has its own guard: an exception ends that pass only, and no
// error ever leaves the worker. A pass that has begun always runs to its end;
// Terminated is tested before each pass and again before the result is
// queued. Per item, the marker enters the result queue before the result,
// and both after the item has been freed (AutoFreeData).
//
// Idle: a worker that finds the work queue empty (or takes a null from it)
// waits on the queue. An Add wakes one waiting worker at once, and the pool's
// Stop wakes them all; a worker that nobody wakes looks again after 15 ms.
//
// Ownership follows the pool's rules (Velmora2.h). With AutoFreeResults off,
// a result produced while the worker is stopping is neither queued nor
// freed: a callback that may produce one then should read Terminated() first.
//
// Thread safety: SendMessage() and Terminated() are for the worker callback
// on this worker's thread (Terminated() is safe from any thread). The worker
// is built, stopped, waited for and destroyed by the pool on its owner's
// thread. The callbacks of all workers run at the same time, on the same
// target and with the same Parameters.
#pragma once

#include <memory>

#include <velmora/platform/Thread.h>
#include <velmora/pool/VelmoraSettings.h>
#include <velmora/pool/internal/SpareMarkers.h>

namespace velmora {

class TVelmoraThread final : public TThread {
public:
    // Copies the settings, puts ThreadPriority in force and starts the thread.
    // Throws std::system_error when the thread cannot be created or the host
    // refuses the priority; no thread is left running then.
    explicit TVelmoraThread(TVelmoraSettings ThreadSettings);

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

    using TThread::Terminated;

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
    // One pass of the loop, in its three steps.
    void RunPass();
    bool TakeWork(TObject*& WorkItem);
    void CallWorker(TObject*& WorkItem);
    void Report(TObject*& WorkItem);

    const TVelmoraSettings FSettings;
    TObject* FResults = nullptr;  // touched by the worker thread only
    // Set by Orphan(); the worker's own thread only.
    bool FOrphaned = false;
    // Markers to use again; touched by the worker thread only.
    TMarkerCache FSpareMarkers;
};

}  // namespace velmora
