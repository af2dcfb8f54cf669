// The items that keep a cancel measurement's workers busy: each running one
// blocks until the owner releases it, so the cancel meets exactly the
// workers' items running and everything else queued. They block rather than
// spin: on two cores, two spinning workers would leave the owner a share of
// a processor to cancel with, and the figure would be the scheduler's.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "common/Harness.h"

namespace velmora::bench {

class THeldItems {
public:
    // In a held item, on its worker: note that it runs, block until released.
    void Hold() {
        FRunning.fetch_add(1);
        FReleased.wait(false);
    }

    // Owner: before the held items are queued.
    void Reset() {
        FReleased.store(false);
        FRunning.store(0);
    }
    // Owner: waits until Count held items run, yielding (it is short); throws
    // after a second, which means the pool did not run them.
    void WaitRunning(std::int32_t Count) const {
        const std::int64_t GiveUp = NowNs() + 1'000'000'000;
        while (FRunning.load() < Count) {
            if (NowNs() > GiveUp) throw std::runtime_error("group cancel: the held items never all ran");
            std::this_thread::yield();
        }
    }
    void Release() {
        FReleased.store(true);
        FReleased.notify_all();
    }

private:
    std::atomic<std::int32_t> FRunning{0};
    std::atomic<bool> FReleased{false};
};

}  // namespace velmora::bench
