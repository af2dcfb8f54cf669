// The pool's callback types, the settings record every worker is built from,
// and the progress marker.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include <velmora/platform/Object.h>
#include <velmora/platform/Thread.h>

namespace velmora {

class TVelmoraThread;
class TVelmoraMessageQueue;
struct TPoolShared;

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

// On the thread that calls CheckIncomingResults, once per work item whose
// worker callback threw: Error is what it threw, Data the work item as the
// callback left it (null when it set Data to null), which the pool frees
// afterwards when AutoFreeErrors is on and the pool owned it (AutoFreeData);
// the handler keeps it by setting Data to null.
using TThreadErrorCallback =
    std::function<void(TObject* Sender, const std::exception_ptr& Error, TObject*& Data)>;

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
    // Queue a TWorkError for the owner when the worker callback throws,
    // instead of dropping the exception.
    bool ReportErrors = false;
    // What the pool shares with its workers (internal/PoolShared.h: spare
    // markers, the owner's wake-up, counts); not owned. Null for a worker
    // without a pool: markers are made anew, nobody is woken, nothing is
    // counted.
    TPoolShared* Shared = nullptr;
};

// Queued by a worker into the result queue once per work item, before that
// item's result. Only its type matters: the owner's side counts an item done
// when it meets a TProgress (or an object of a class derived from it).
class TProgress : public TObject {
public:
    std::int32_t Dummy = 0;
};

// Queued by a worker into the result queue, right behind the item's marker,
// when the worker callback threw and the pool has an error handler. The
// result drain hands its contents to the handler; it is never shown to the
// results handler. Frees Data when it is destroyed still holding an item it
// owns.
class TWorkError final : public TObject {
public:
    TWorkError(std::exception_ptr AError, TObject* AData, bool AOwnsData) noexcept
        : Data(AData), OwnsData(AOwnsData) {
        Error = std::move(AError);
    }
    ~TWorkError() override {
        if (OwnsData) delete Data;
    }
    TWorkError(const TWorkError&) = delete;
    TWorkError& operator=(const TWorkError&) = delete;

    std::exception_ptr Error;
    TObject* Data;  // the work item as the callback left it
    bool OwnsData;  // the pool owned the item (AutoFreeData)
};

}  // namespace velmora
