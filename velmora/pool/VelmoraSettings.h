// The pool's callback types, the settings record every worker is built from,
// and the progress marker.
#pragma once

#include <cstdint>
#include <functional>

#include <velmora/platform/Object.h>
#include <velmora/platform/Thread.h>

namespace velmora {

class TVelmoraThread;
class TVelmoraMessageQueue;
class TMarkerStock;
class TOwnerWakeUp;

// A callback that is empty ("not set") is never called. In/out arguments are
// the caller's variables: a callback may replace the object or set the
// variable to null to keep the object for itself.

// On each worker thread, once, before its first item; not at all when the
// worker is stopped before its thread begins to run. If it throws, the worker
// ends at once without taking work.
using TThreadStartCallback = std::function<void(TVelmoraThread* Thread, TObject* Parameters)>;

// On each worker thread, once, after its loop has ended; not when the start
// callback threw, nor when the worker was stopped before its thread ran.
using TThreadFinishedCallback = std::function<void(TVelmoraThread* Thread, TObject* Parameters)>;

// On a worker thread, once per work item. Data holds the item; Results starts
// null and may be set to a result object, which the pool then owns.
using TThreadWorkerCallback =
    std::function<void(TVelmoraThread* Thread, TObject* Parameters, TObject*& Data, TObject*& Results)>;

// On the thread that calls CheckIncomingResults, once per result.
using TThreadResultsCallback = std::function<void(TObject* Sender, TObject*& Results)>;

// On the thread that calls CheckIncomingMessages, once per message.
using TThreadMessage = std::function<void(TObject* Sender, TObject*& MessageObject)>;

// Everything a worker needs, copied into it when it is built and never
// changed afterwards. The queues, Parameters and the spare markers are not
// owned by the record.
struct TVelmoraSettings {
    TThreadWorkerCallback WorkerCallback;
    TThreadPriority ThreadPriority = tpNormal;
    TThreadStartCallback ThreadStartCallback;
    TThreadFinishedCallback ThreadFinishedCallback;
    TVelmoraMessageQueue* WorkMessageQueue = nullptr;
    TVelmoraMessageQueue* MessageQueue = nullptr;
    TVelmoraMessageQueue* ResultMessageQueue = nullptr;
    TObject* Parameters = nullptr;
    bool AutoFreeData = true;     // free the work item after the worker callback
    bool AutoFreeResults = true;  // free a result not queued because the worker is stopping
    bool ReportProgress = true;   // queue one TProgress per work item taken
    // The pool's spare markers (internal/SpareMarkers.h); not owned. Null:
    // every marker is made anew.
    TMarkerStock* SpareMarkers = nullptr;
    // Told of every message, marker and result queued for the owner
    // (internal/OwnerWakeUp.h); not owned. Null: nobody is told.
    TOwnerWakeUp* OwnerWakeUp = nullptr;
};

// Queued by a worker into the result queue once per work item, before that
// item's result. Only its type matters: the owner's side counts an item done
// when it meets a TProgress (or an object of a class derived from it).
class TProgress : public TObject {
public:
    std::int32_t Dummy = 0;
};

}  // namespace velmora
