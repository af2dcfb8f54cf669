// A first-in-first-out list of object references.
//
// Holds pointers only: it never frees what it holds. Not thread-safe; the
// pool's locked queue wraps it with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <velmora/platform/Object.h>

namespace velmora {

class TObjectQueue {
public:
    // Appends Obj (null included) at the tail.
    void Push(TObject* Obj) { FItems.push_back(Obj); }

    // Removes and returns the oldest item. Requires Count() > 0.
    TObject* Pop() noexcept {
        TObject* Oldest = FItems.front();
        FItems.pop_front();
        return Oldest;
    }

    // Removes the newest item, taking back the last Push. Requires Count() > 0.
    void PopNewest() noexcept { FItems.pop_back(); }

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size()); }

    // The item at Index, 0 being the oldest. Requires Index < Count().
    TObject* At(std::int32_t Index) const noexcept { return FItems[static_cast<std::size_t>(Index)]; }

    // Removes the items whose flag in Picked (one per item, oldest first) is
    // set, keeping the order of the rest, and appends them to Into, which
    // must have room for them (its capacity reserved). Never throws.
    void Extract(const std::vector<bool>& Picked, std::vector<TObject*>& Into) noexcept {
        std::size_t Kept = 0;
        for (std::size_t I = 0; I < FItems.size(); ++I) {
            if (Picked[I])
                Into.push_back(FItems[I]);
            else
                FItems[Kept++] = FItems[I];
        }
        FItems.resize(Kept);
    }

private:
    std::deque<TObject*> FItems;
};

}  // namespace velmora
