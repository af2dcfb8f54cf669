// A first-in-first-out list of object references.
//
// Holds pointers only: it never frees what it holds. Not thread-safe; the
// pool's locked queue wraps it with a lock.
#pragma once

#include <cstdint>
#include <deque>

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

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size()); }

private:
    std::deque<TObject*> FItems;
};

}  // namespace velmora
