// The delivery measurements: how results get from the workers to the thread
// that owns the pool and handles them, against other ways of doing the same.
//
// Each system is this pool used one way (velmora: the Qt adapter TPoolEvents,
// or WaitForIncoming without an event loop; velmora_timer: a 33 ms QTimer
// that drains, as the demonstration window does), or a peer with the way its
// users hand a result back to the owner's thread. A measurement a system has
// no way of doing is null. Every measurement builds its own pool with
// TConfig::Threads workers, warms it, and stops it again.
#pragma once

#include <random>
#include <vector>

#include "common/Harness.h"

namespace velmora::bench {

struct TBurstFigures {
    // The longest time the owner's event loop went without a tick of its
    // 5 ms timer while the burst's results were being handled.
    double StallMaxNs = 0;
    // From the first submit to the last result handled, per result.
    double NsPerResult = 0;
};

struct TDeliverySystem {
    const char* Name;  // as in the results file
    // This thread runs a Qt event loop; TConfig::DeliverSamples times, after
    // a short random pause with the pool idle, one item is queued. Appends,
    // per item, the nanoseconds from the stamp the worker takes just before
    // it hands the result back to the stamp at the start of the result's
    // handler on this thread.
    void (*DeliverNs)(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples);
    // The same with no event loop: this thread blocks until a result arrives.
    void (*DeliverWaitNs)(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples);
    // This thread runs a Qt event loop with a 5 ms timer; TConfig::BurstItems
    // no-op items are queued at once, and each result's handler works for
    // about 2 us (BusyWork).
    TBurstFigures (*Burst)(const TConfig& Config);
    // This thread runs a Qt event loop while the started pool is idle for
    // TConfig::IdleMs: how often the thread woke up, per second.
    double (*IdleWakeupsPerS)(const TConfig& Config);
};

TDeliverySystem VelmoraDelivery();
TDeliverySystem VelmoraTimerDelivery();
TDeliverySystem QThreadPoolDelivery();
TDeliverySystem QtConcurrentDelivery();
TDeliverySystem StdCvDelivery();
TDeliverySystem AsioDelivery();

}  // namespace velmora::bench
