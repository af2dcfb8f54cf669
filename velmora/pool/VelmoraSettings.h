// TVelmoraSettings: the record every worker is built from.
#pragma once

#include <velmora/platform/Object.h>
#include <velmora/platform/Thread.h>
#include <velmora/pool/Callbacks.h>

namespace velmora {

class TVelmoraMessageQueue;
struct TPoolShared;

// Made by the pool at Start, copied into each worker when it is built and
// never changed afterwards. Points to the pool's queues, Parameters and
// shared state, and owns none of them: the pool stops its workers before
// they go.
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
    bool AutoFreeResults = true;  // free a result that is dropped instead of queued
    bool ReportProgress = true;   // queue one TProgress per work item taken
    // What the pool shares with its workers (internal/PoolShared.h: spare
    // markers, the owner's wake-up, the work count, the cancel mark).
    TPoolShared* Shared = nullptr;
};

}  // namespace velmora
