#include <velmora/pool/internal/SpareMarkers.h>

#include <algorithm>
#include <new>

namespace velmora {

TMarkerStock::~TMarkerStock() {
    TCriticalSectionGuard Guard(FLock);
    for (TProgress* Marker : FMarkers) delete Marker;
}

void TMarkerStock::Give(TProgress* const* Markers, std::size_t Count) noexcept {
    std::size_t Kept = 0;
    {
        TCriticalSectionGuard Guard(FLock);
        if (FMarkers.capacity() < Capacity) {
            try {
                FMarkers.reserve(Capacity);
            } catch (const std::bad_alloc&) {
                // Keeps what fits; the rest is freed below, as without spares.
            }
        }
        for (; Kept < Count && FMarkers.size() < FMarkers.capacity(); ++Kept) {
            Markers[Kept]->Dummy = 0;
            FMarkers.push_back(Markers[Kept]);
        }
        FCount.store(FMarkers.size(), std::memory_order_relaxed);
    }
    // Freed outside the lock, which is held only as long as moving pointers
    // takes.
    for (; Kept < Count; ++Kept) delete Markers[Kept];
}

void TMarkerStock::Take(std::vector<TProgress*>& Into) noexcept {
    if (FCount.load(std::memory_order_relaxed) == 0) return;  // a spare given meanwhile waits for next time
    TCriticalSectionGuard Guard(FLock);
    const std::size_t Moved = std::min({FMarkers.size(), MarkerBunch, Into.capacity() - Into.size()});
    const auto From = FMarkers.end() - static_cast<std::ptrdiff_t>(Moved);
    Into.insert(Into.end(), From, FMarkers.end());
    FMarkers.erase(From, FMarkers.end());
    FCount.store(FMarkers.size(), std::memory_order_relaxed);
}

TMarkerCache::TMarkerCache(TMarkerStock* Stock) : FStock(Stock) {
    // Reserved now, so that taking from the stock never allocates.
    FMarkers.reserve(MarkerBunch);
}

TMarkerCache::~TMarkerCache() {
    for (TProgress* Marker : FMarkers) delete Marker;
}

std::unique_ptr<TProgress> TMarkerCache::Take() {
    if (FMarkers.empty() && FStock != nullptr) FStock->Take(FMarkers);
    if (FMarkers.empty()) return std::make_unique<TProgress>();
    std::unique_ptr<TProgress> Marker(FMarkers.back());
    FMarkers.pop_back();
    return Marker;
}

void TMarkerCache::PutBack(std::unique_ptr<TProgress> Marker) noexcept {
    // Take() left room; a marker from elsewhere that finds none is freed
    // with Marker.
    if (FMarkers.size() < FMarkers.capacity()) FMarkers.push_back(Marker.release());
}

}  // namespace velmora
