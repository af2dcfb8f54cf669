// Spare progress markers: a plain TProgress that the result drain has counted
// goes back to the workers to be used again instead of being freed, so that
// the busy path makes no marker anew. See docs/design.md ("Marker
// recycling").
//
// Three parts, one per side, and the one constant they share:
// - TMarkerStock: the pool's shared stock, bounded; its own lock, taken once
//   per bunch of markers, never per marker.
// - TMarkerCache: one worker's few, touched by that worker only; refilled
//   from the stock with one bunch when it runs dry.
// - TMarkerReturns: one drain's outgoing bunch, handed to the stock when it
//   is full and when the drain ends (also by an exception).
//
// Only markers of class TProgress itself travel this way (a marker of a
// derived class is freed as usual), and a recycled marker is as good as new:
// nothing ever reads its Dummy, which is set to 0 again anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <velmora/platform/CriticalSection.h>
#include <velmora/pool/Progress.h>

namespace velmora {

// Markers moved in one locked step, either way.
inline constexpr std::size_t MarkerBunch = 64;

class TMarkerStock {
public:
    // The most markers the stock keeps; it frees those beyond.
    static constexpr std::size_t Capacity = 4096;

    TMarkerStock() = default;
    // Frees the markers it keeps.
    ~TMarkerStock();
    TMarkerStock(const TMarkerStock&) = delete;
    TMarkerStock& operator=(const TMarkerStock&) = delete;

    // Takes over Count markers; frees those it has no room for. Thread-safe.
    void Give(TProgress* const* Markers, std::size_t Count) noexcept;

    // Moves up to MarkerBunch markers into Into, within the room its
    // reserved capacity leaves, so this never allocates. Takes no lock when
    // the stock looks empty. Thread-safe.
    void Take(std::vector<TProgress*>& Into) noexcept;

private:
    TCriticalSection FLock;
    std::vector<TProgress*> FMarkers VELMORA_GUARDED_BY(FLock);  // owned
    // FMarkers.size(), written under FLock and read without it: a worker
    // whose cache runs dry while the stock is empty pays no lock.
    std::atomic<std::size_t> FCount{0};
};

class TMarkerCache {
public:
    // Stock may be null: then every marker is made anew.
    explicit TMarkerCache(TMarkerStock* Stock);
    // Frees the markers it holds.
    ~TMarkerCache();
    TMarkerCache(const TMarkerCache&) = delete;
    TMarkerCache& operator=(const TMarkerCache&) = delete;

    // A marker for the caller to queue: a spare one, or a new one. Throws
    // std::bad_alloc when there is no spare and no memory for a new one.
    std::unique_ptr<TProgress> Take();

    // Takes back a marker that Take() gave and that was not used. Never
    // allocates: Take() left room for it.
    void PutBack(std::unique_ptr<TProgress> Marker) noexcept;

private:
    TMarkerStock* const FStock;        // not owned
    std::vector<TProgress*> FMarkers;  // owned; capacity MarkerBunch
};

// A drain's outgoing bunch. HandBack(Markers, Count) takes the bunch over
// (into the stock, or frees it once the pool is gone) and must not throw.
template <class THandBack>
class TMarkerReturns {
public:
    explicit TMarkerReturns(THandBack HandBack) : FHandBack(HandBack) {}
    ~TMarkerReturns() { Flush(); }
    TMarkerReturns(const TMarkerReturns&) = delete;
    TMarkerReturns& operator=(const TMarkerReturns&) = delete;

    // Takes over a counted marker of class TProgress itself.
    void Add(TProgress* Marker) noexcept {
        if (FCount == MarkerBunch) Flush();
        FMarkers[FCount++] = Marker;
    }

private:
    void Flush() noexcept {
        if (FCount > 0) FHandBack(FMarkers, FCount);
        FCount = 0;
    }

    THandBack FHandBack;
    TProgress* FMarkers[MarkerBunch] = {};
    std::size_t FCount = 0;
};

}  // namespace velmora
