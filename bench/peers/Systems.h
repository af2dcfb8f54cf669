// The systems under measurement, each behind the same three measurements.
//
// Every measurement builds its own pool with TConfig::Threads workers, warms
// it (every worker has run items), measures, and stops it again, so no
// system's threads are alive while another is measured.
#pragma once

#include <random>
#include <vector>

#include "common/Harness.h"

namespace velmora::bench {

// How the wake-up samples are taken.
struct TWakeupCase {
    std::int32_t Samples;
    std::int32_t MinGapUs, MaxGapUs;  // the idle pause before each submit
    // Every item carries an object made by the submitter and freed on the
    // worker, and (this pool) answers with a result that the owner drains, as
    // an application's items do. Off: this pool's item is one object with no
    // result, and the peers' closures carry none.
    bool ObjectPerItem;
};

// How the idle pools are stopped.
struct TStopCase {
    std::int32_t Samples;
    std::int32_t MinIdleUs, MaxIdleUs;  // idle time between the warm-up and the stop
};

struct TSystem {
    const char* Name;  // as in the results file
    // 1'000'000 (TConfig::RoundtripItems) no-op items submitted from this
    // thread; each item's result comes back through a locked first-in-first-
    // out queue that this thread drains until every result is in. Nanoseconds
    // per item, from the first submit to the last result drained, measured
    // after one untimed round of the same size on the same pool.
    double (*RoundtripNsPerItem)(const TConfig& Config);
    // Case.Samples times: a random pause of Case.MinGapUs-MaxGapUs with the
    // pool idle, then one item submitted; appends, per item, the nanoseconds
    // from just before the submit call to the entry into the item's callback.
    void (*WakeupNs)(const TConfig& Config, const TWakeupCase& Case, std::mt19937& Random,
                     std::vector<double>& Samples);
    // Case.Samples times: a new pool, warmed, left idle for a random
    // Case.MinIdleUs-MaxIdleUs, then stopped and joined. The median
    // nanoseconds of the stop.
    double (*StopIdleNs)(const TConfig& Config, const TStopCase& Case, std::mt19937& Random);
    // A new pool, warmed, left to settle for 100 ms, then watched with
    // nothing to do for Config.IdleMs: its threads' wake-ups per second.
    double (*IdleWorkerWakeupsPerS)(const TConfig& Config);
};

TSystem VelmoraSystem();
TSystem TbbSystem();
TSystem AsioSystem();
TSystem QThreadPoolSystem();
TSystem StdCvSystem();

// Add + Pop pairs on this pool's work queue (velmora) and on a bare
// std::mutex + std::deque (std_cv), in nanoseconds per pair: on one thread,
// and with one producer and one consumer thread.
double QueuePairNs1t(bool Bare, const TConfig& Config);
double QueuePairNs2t(bool Bare, const TConfig& Config);

}  // namespace velmora::bench
