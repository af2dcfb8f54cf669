// A progress marker that counts how many of its kind are alive: a marker of
// the application's own class, for the tests of the pool's marker handling.
#pragma once

#include <atomic>
#include <cstdint>

#include <velmora/pool/Progress.h>

namespace velmora::test {

// Check with TLeakCheck("markers", TCountedMarker::Alive).
class TCountedMarker : public TProgress {
public:
    TCountedMarker() { Alive.fetch_add(1); }
    ~TCountedMarker() override { Alive.fetch_sub(1); }
    TCountedMarker(const TCountedMarker&) = delete;
    TCountedMarker& operator=(const TCountedMarker&) = delete;
    static inline std::atomic<std::int64_t> Alive{0};
};

}  // namespace velmora::test
