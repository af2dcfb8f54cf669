// What both suites ask of a peer pool, and its warm-up.
//
// A peer is a class with a constructor taking the worker count, a
// `Post(F&&)` that queues a callable, and a `Stop()` that stops and joins
// its threads (the destructor stops it too). Each peer's translation units
// instantiate the measurements with its own class, so no peer's headers meet
// another's.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/Harness.h"

namespace velmora::bench {

// Runs a few short busy items on every worker and waits for them, so the
// threads exist and have run before anything is timed.
template <class Pool>
void WarmPeer(Pool& P, std::int32_t Threads) {
    const std::int32_t Items = 4 * Threads;
    std::atomic<std::int32_t> Left{Items};
    for (std::int32_t I = 0; I < Items; ++I) {
        P.Post([&Left] {
            const std::int64_t Until = NowNs() + 200'000;
            while (NowNs() < Until) {
            }
            if (Left.fetch_sub(1) == 1) Left.notify_all();
        });
    }
    for (std::int32_t Seen = Left.load(); Seen != 0; Seen = Left.load()) Left.wait(Seen);
}

}  // namespace velmora::bench
