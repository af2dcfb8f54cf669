// The pool's callback types: what the workers and the owner's drains call.
//
// A callback that is empty ("not set") is never called. In/out arguments are
// the caller's variables: a callback may replace the object or set the
// variable to null to keep the object for itself. Who owns what is handed
// over: the ownership table in Velmora2.h.
#pragma once

#include <exception>
#include <functional>

#include <velmora/platform/Object.h>

namespace velmora {

class TVelmoraThread;

// On each worker thread, once, before its first item; not at all when the
// worker is stopped before its thread begins to run. If it throws, the worker
// ends at once without taking work.
using TThreadStartCallback = std::function<void(TVelmoraThread* Thread, TObject* Parameters)>;

// On each worker thread, once, after its loop has ended; not when the start
// callback threw, nor when the worker was stopped before its thread ran.
using TThreadFinishedCallback = std::function<void(TVelmoraThread* Thread, TObject* Parameters)>;

// On a worker thread, once per work item. Data holds the item; Results starts
// null and may be set to a result object.
using TThreadWorkerCallback =
    std::function<void(TVelmoraThread* Thread, TObject* Parameters, TObject*& Data, TObject*& Results)>;

// On the thread that calls CheckIncomingResults, once per result.
using TThreadResultsCallback = std::function<void(TObject* Sender, TObject*& Results)>;

// On the thread that calls CheckIncomingMessages, once per message.
using TThreadMessage = std::function<void(TObject* Sender, TObject*& MessageObject)>;

// On the thread that calls CheckIncomingResults, once per work item whose
// worker callback threw: Error is what it threw, Data the work item as the
// callback left it (null when it set Data to null).
using TThreadErrorCallback =
    std::function<void(TObject* Sender, const std::exception_ptr& Error, TObject*& Data)>;

}  // namespace velmora
