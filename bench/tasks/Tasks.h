// Typed tasks and coroutines, measured: the round trip of peers/ written
// with this pool's typed layer (velmora/tasks/Task.h) against the peers'
// typed paths, and a coroutine's co_await from a Qt event loop
// (velmora/tasks/Coroutine.h) against Qt's ways of resuming on the GUI
// thread.
//
// Every item of the round trip carries what the plain round trip's does: a
// fresh heap object (TRoundtripItem), made by the submitter, handed back as
// the task's value, and freed by the submitter on the owner's thread.
#pragma once

#include <random>
#include <vector>

#include "common/Harness.h"

namespace velmora::bench {

struct TTaskSystem {
    const char* Name;  // as in the results file
    // TConfig::RoundtripItems typed tasks submitted from this thread, each
    // handing its item back as its value; this thread takes every value
    // (this pool: the continuation, drained as the plain round trip drains;
    // a peer: the way its typed path hands a value back to the submitter).
    // Nanoseconds per item from the first submit to the last value taken,
    // after one untimed round of the same size on the same pool. Null: not
    // measured for this system.
    double (*TypedRoundtripNsPerItem)(const TConfig& Config);
    // This thread runs a Qt event loop; TConfig::DeliverSamples times, after
    // a random pause of 1-4 ms with the pool idle, a trivial task is awaited
    // (a peer: run with a continuation on this thread). Appends, per task,
    // the nanoseconds from just before the co_await (the peer's submit) to
    // the coroutine's first statement after it (the continuation's entry),
    // on this thread. Null: not measured for this system.
    void (*AwaitResumeNs)(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples);
};

TTaskSystem VelmoraTasks();
// Allocations the pool and its typed layer make per typed task of a round
// trip, after warm-up; the work makes a plain value, so only theirs count.
double VelmoraTypedAllocationsPerTask(const TConfig& Config);
TTaskSystem StdAsyncTasks();
TTaskSystem QtConcurrentTasks();
TTaskSystem TbbTasks();
TTaskSystem AsioTasks();
TTaskSystem QThreadPoolTasks();

}  // namespace velmora::bench
