// Work items that hold their worker: the callback of such an item, once it
// has begun, waits until the owner lets it go. So the owner can make a
// call while an item is certainly running (a CancelAll, a group's cancel, a
// Clear, a Withdraw, a drain) and the model can tell exactly what that call
// must do to it, where otherwise it could only accept either outcome.
//
// The owner lets one item go (Release), or opens the gate before a call that
// waits for the work to finish (WaitUntilFinished): an open gate holds
// nobody. A worker told to stop lets its item go by itself, so Stop needs
// no gate, and an item held when Stop came certainly ends after its worker
// was told. A held item that nobody lets go fails the run after HoldLimit
// instead of hanging.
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

#include <velmora/pool/VelmoraThread.h>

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

    // On a worker, in the item's callback: waits while the gate is shut, the
    // item was not let go and Worker was not told to stop. The stop raises a
    // flag and tells nobody here: it is looked at every StopLook.
    void Hold(std::uint32_t Id, const TVelmoraThread& Worker) {
        static constexpr std::chrono::milliseconds StopLook{1};
        const auto GiveUp = std::chrono::steady_clock::now() + HoldLimit;
        std::unique_lock Lock(FMutex);
        FHeld.insert(Id);
        FChanged.notify_all();
        while (!FOpen && FReleased.count(Id) == 0 && !Worker.Terminated()) {
            if (std::chrono::steady_clock::now() >= GiveUp) Fail("item %u was held and never let go", Id);
            FChanged.wait_for(Lock, StopLook);
        }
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

// The target's one set of holds: work items and tasks hold their workers here.
inline THolds Holds;

}  // namespace velmora::fuzz
