// Work groups, measured: the round trip with every item in one group, and
// cancelling a group of many queued items while some run, against the peers
// that can cancel what is queued and wait for what runs.
#pragma once

#include <cstdint>

#include "common/Harness.h"

namespace velmora::bench {

// What the cancel measurement holds constant.
inline constexpr std::int32_t CancelWorkers = 2;       // each runs one held item of the group
inline constexpr std::int64_t CancelQueued = 100'000;  // queued behind them when the cancel comes

struct TGroupSystem {
    const char* Name;  // as in the results file
    // As TSystem::RoundtripNsPerItem (peers/Systems.h), with every item of a
    // round added through one group made for that round, and the owner
    // draining until the group's finished callback has run. Null: not
    // measured for this system.
    double (*RoundtripNsPerItem)(const TConfig& Config);
    // TConfig::GroupCancelSamples times, on one pool of CancelWorkers
    // workers: CancelWorkers items of a batch running (each spins until
    // released) and CancelQueued more of it queued; the nanoseconds from just
    // before the cancel call until the system says the whole batch is over
    // (this pool: the group's finished callback has run), the running items
    // being released right after the cancel call returns. The median, after
    // one untimed sample.
    double (*CancelNs)(const TConfig& Config);
};

TGroupSystem VelmoraGroups();
// Allocations the pool makes per item of a work group's round trip, after
// warm-up: the items are made before the count begins and come back as
// their results, so only the pool's own allocations are counted.
double VelmoraGroupAllocationsPerItem(const TConfig& Config);
TGroupSystem TbbGroups();
TGroupSystem QThreadPoolGroups();

}  // namespace velmora::bench
