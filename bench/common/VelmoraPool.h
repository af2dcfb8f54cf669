// What every measurement of this pool starts from: a pool with the run's
// worker count, and workers that have all run items before anything is
// timed.
#pragma once

#include <cstdint>

#include <velmora/pool/Velmora2.h>
#include "common/Harness.h"

namespace velmora::bench {

class TBenchWork : public TObject {};

inline void Configure(TVelmora2& Pool, const TConfig& Config) {
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(Config.Threads);
}

// Drained here, before a handler or the event-loop adapter is in place.
inline void Warm(TVelmora2& Pool, const TConfig& Config) {
    for (std::int32_t I = 0; I < 64 * Config.Threads; ++I) Pool.AddWork(new TBenchWork);
    while (!Pool.WorkFinished()) Pool.CheckIncomingResults();
}

}  // namespace velmora::bench
