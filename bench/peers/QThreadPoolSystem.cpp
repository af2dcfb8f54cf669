// Qt's QThreadPool with its default settings: start() to queue, and
// waitForDone() followed by destruction to stop and join.
#include <QThreadPool>

#include <functional>
#include <memory>

#include "peers/PeerBench.h"
#include "peers/Systems.h"

namespace velmora::bench {
namespace {

class TQtPool {
public:
    explicit TQtPool(std::int32_t Threads) : FPool(std::make_unique<QThreadPool>()) {
        FPool->setMaxThreadCount(Threads);
    }
    ~TQtPool() { Stop(); }
    TQtPool(const TQtPool&) = delete;
    TQtPool& operator=(const TQtPool&) = delete;

    template <class F>
    void Post(F&& Task) {
        FPool->start(std::function<void()>(std::forward<F>(Task)));
    }

    void Stop() {
        if (!FPool) return;
        FPool->waitForDone();
        FPool.reset();
    }

private:
    std::unique_ptr<QThreadPool> FPool;
};

}  // namespace

TSystem QThreadPoolSystem() {
    return {"qthreadpool", &PeerRoundtripNsPerItem<TQtPool>, &PeerWakeupNs<TQtPool>, &PeerStopIdleNs<TQtPool>,
            &PeerIdleWorkerWakeupsPerS<TQtPool>};
}

}  // namespace velmora::bench
