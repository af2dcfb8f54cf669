// Work items that hold their worker: the callback of such an item, once it
// has begun, waits until the owner lets it go. So the owner can make a
// call while an item is certainly running (a CancelAll, a group's cancel, a
// Clear, a Withdraw, a drain) and the model can tell exactly what that call
// must do to it, where otherwise it could only accept either outcome.
//
// The owner lets one item go (Release), or opens the gate before any call
// that waits for workers (Stop, WaitUntilFinished): an open gate holds
// nobody, so those calls cannot wait for ever. A held item that nobody lets
// go fails the run after HoldLimit instead of hanging.
//
// Lock: FMutex guards the sets and the gate; FChanged tells both sides of
// every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Tracked.h"

namespace velmora::fuzz {

class THolds {
public:
    static constexpr std::chrono::seconds HoldLimit{60};

    // At the start of an input; no worker exists.
    void Reset() {
        const std::lock_guard Lock(FMutex);
        FHeld.clear();
        FReleased.clear();
        FOpen = false;
    }

    // On a worker, in the item's callback: waits while the gate is shut and
    // the item was not let go.
    void Hold(std::uint32_t Id) {
        std::unique_lock Lock(FMutex);
        FHeld.insert(Id);
        FChanged.notify_all();
        if (!FChanged.wait_for(Lock, HoldLimit, [&] { return FOpen || FReleased.count(Id) != 0; }))
            Fail("item %u was held and never let go", Id);
        FHeld.erase(Id);
    }

    // On the owner: the item held now with the lowest id, waiting up to
    // Limit for one; none when nothing is held by then.
    std::optional<std::uint32_t> WaitForHeld(std::chrono::nanoseconds Limit) {
        std::unique_lock Lock(FMutex);
        FChanged.wait_for(Lock, Limit, [&] { return FirstHeld().has_value(); });
        return FirstHeld();
    }
    // The items held now and not let go.
    std::vector<std::uint32_t> Held() {
        const std::lock_guard Lock(FMutex);
        std::vector<std::uint32_t> Ids;
        for (const std::uint32_t Id : FHeld)
            if (FReleased.count(Id) == 0) Ids.push_back(Id);
        return Ids;
    }
    void Release(std::uint32_t Id) {
        const std::lock_guard Lock(FMutex);
        FReleased.insert(Id);
        FChanged.notify_all();
    }
    // Open: every held item goes on, and none is held until it shuts.
    void SetOpen(bool Open) {
        const std::lock_guard Lock(FMutex);
        FOpen = Open;
        FChanged.notify_all();
    }

private:
    std::optional<std::uint32_t> FirstHeld() const {
        for (const std::uint32_t Id : FHeld)
            if (FReleased.count(Id) == 0) return Id;
        return std::nullopt;
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::set<std::uint32_t> FHeld;      // callbacks waiting now
    std::set<std::uint32_t> FReleased;  // let go by the owner
    bool FOpen = false;
};

}  // namespace velmora::fuzz
