// Qt's QThreadPool cancelling a batch: clear() removes (and deletes) the
// queued runnables, waitForDone() waits for the running ones.
#include <QRunnable>
#include <QThreadPool>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "groups/Groups.h"
#include "groups/HeldItems.h"

namespace velmora::bench {
namespace {

// An item of the batch, deleted by the pool (autoDelete, the default) once
// run or cleared; the first CancelWorkers hold their workers.
class TCancelRunnable : public QRunnable {
public:
    TCancelRunnable(THeldItems* AHeld) noexcept : FHeld(AHeld) {}
    void run() override {
        if (FHeld != nullptr) FHeld->Hold();
    }

private:
    THeldItems* const FHeld;  // null: does nothing
};

double CancelOnce(QThreadPool& Pool, THeldItems& Held) {
    Held.Reset();
    for (std::int32_t I = 0; I < CancelWorkers; ++I) Pool.start(new TCancelRunnable(&Held));
    Held.WaitRunning(CancelWorkers);
    for (std::int64_t I = 0; I < CancelQueued; ++I) Pool.start(new TCancelRunnable(nullptr));

    const std::int64_t Begin = NowNs();
    Pool.clear();
    Held.Release();
    const bool Done = Pool.waitForDone(10'000);
    const std::int64_t End = NowNs();

    if (!Done) throw std::runtime_error("group cancel: QThreadPool did not finish");
    return static_cast<double>(End - Begin);
}

double CancelNs(const TConfig& Config) {
    THeldItems Held;
    QThreadPool Pool;
    Pool.setMaxThreadCount(CancelWorkers);
    CancelOnce(Pool, Held);  // untimed: the threads exist, the memory is the process's
    std::vector<double> Samples;
    for (std::int32_t S = 0; S < Config.GroupCancelSamples; ++S) Samples.push_back(CancelOnce(Pool, Held));
    Pool.waitForDone();
    return Median(Samples);
}

}  // namespace

TGroupSystem QThreadPoolGroups() { return {"qthreadpool", nullptr, &CancelNs}; }

}  // namespace velmora::bench
