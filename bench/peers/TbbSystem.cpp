// oneTBB: a task_arena with one slot per worker and none kept for this
// thread, fed with enqueue(); the scheduler is sized to that many workers and
// finalized (its threads joined) to stop.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <memory>
#include <new>

#include "peers/PeerBench.h"
#include "peers/Systems.h"

namespace velmora::bench {
namespace {

class TTbbPool {
public:
    explicit TTbbPool(std::int32_t Threads)
        : FHandle(tbb::attach{}),
          FControl(std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                         static_cast<std::size_t>(Threads) + 1)),
          FArena(std::make_unique<tbb::task_arena>(Threads, 0)) {
        FArena->initialize();
    }
    ~TTbbPool() { Stop(); }
    TTbbPool(const TTbbPool&) = delete;
    TTbbPool& operator=(const TTbbPool&) = delete;

    template <class F>
    void Post(F&& Task) {
        FArena->enqueue(std::forward<F>(Task));
    }

    void Stop() {
        if (!FArena) return;
        FArena.reset();
        FControl.reset();
        (void)tbb::finalize(FHandle, std::nothrow);
    }

private:
    tbb::task_scheduler_handle FHandle;
    std::unique_ptr<tbb::global_control> FControl;
    std::unique_ptr<tbb::task_arena> FArena;
};

}  // namespace

TSystem TbbSystem() {
    return {"tbb", &PeerRoundtripNsPerItem<TTbbPool>, &PeerWakeupNs<TTbbPool>, &PeerStopIdleNs<TTbbPool>,
            &PeerIdleWorkerWakeupsPerS<TTbbPool>};
}

}  // namespace velmora::bench
