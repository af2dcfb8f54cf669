// Qt's typed paths back to the owner's thread, as their users write them:
//   qtconcurrent: QtConcurrent::run on a QThreadPool, with a continuation
//                 that .then(context, ...) runs on the owner's (the
//                 context's) thread, from its event loop;
//   qthreadpool:  QThreadPool::start, and the task posts a queued call to a
//                 receiver on the owner's thread.
// Both pools have TConfig::Threads threads.
//
// Qt 6.4's QFuture::then runs a continuation a second time when the task
// finishes while then() is attaching it (then() sees the future finished and
// runs it at once, and the worker's own run, just after, finds it stored
// again); the second run finds its promise moved out and crashes. So each
// qtconcurrent task waits, first thing, until the owner has attached its
// continuation: then() never finds it finished. The wait costs an atomic
// load when the owner is ahead, as it mostly is.
#include <QEventLoop>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "delivery/QtLoop.h"
#include "peers/PeerBench.h"
#include "tasks/Tasks.h"

namespace velmora::bench {
namespace {

// Raised by the owner once the task's continuation is attached; the task
// waits for it before it makes its value.
using TAttached = std::atomic<bool>;

void MarkAttached(TAttached& Attached) noexcept {
    Attached.store(true, std::memory_order_release);
    Attached.notify_one();
}

void WaitAttached(const TAttached& Attached) noexcept { Attached.wait(false, std::memory_order_acquire); }

// Every task queued, then the owner runs its event loop until the last
// continuation has taken its value. Attached has a flag per item.
void ConcurrentRoundtrip(QThreadPool& Pool, std::vector<TAttached>& Attached) {
    for (TAttached& Flag : Attached) Flag.store(false, std::memory_order_relaxed);
    const auto Items = static_cast<std::int64_t>(Attached.size());
    QEventLoop Loop;
    std::int64_t Taken = 0;
    for (std::int64_t I = 0; I < Items; ++I) {
        TAttached& Flag = Attached[static_cast<std::size_t>(I)];
        QtConcurrent::run(&Pool, [&Flag, Item = new TRoundtripItem{I}] {
            WaitAttached(Flag);
            return Item;
        }).then(&Loop, [&Loop, &Taken, Items](TRoundtripItem* Item) {
            delete Item;
            if (++Taken == Items) Loop.quit();
        });
        MarkAttached(Flag);
    }
    if (Taken < Items) Loop.exec();
    if (Taken != Items) throw std::runtime_error("qtconcurrent: a continuation did not run");
}

double ConcurrentRoundtripNsPerItem(const TConfig& Config) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    // The owner's, made once, as the other systems' queues are.
    std::vector<TAttached> Attached(static_cast<std::size_t>(Config.RoundtripItems));
    const double PerItem =
        SecondRoundNsPerItem(Config.RoundtripItems, [&] { ConcurrentRoundtrip(Pool, Attached); });
    Pool.waitForDone();
    return PerItem;
}

void ConcurrentAwaitResumeNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    QObject Context;
    TDeliverySampler Sampler(Config.DeliverSamples, 1, 4, Random, Samples);
    // A sample's task has ended before the next sample's is submitted.
    TAttached Attached{false};
    Sampler.Run([&Pool, &Context, &Sampler, &Attached] {
        Attached.store(false, std::memory_order_relaxed);
        const std::int64_t Begin = NowNs();
        QtConcurrent::run(&Pool, [&Attached] {
            WaitAttached(Attached);
            return 1;
        }).then(&Context, [&Sampler, Begin](int) { Sampler.Delivered(Begin); });
        MarkAttached(Attached);
    });
    Pool.waitForDone();
}

void PoolAwaitResumeNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    QObject Receiver;
    TDeliverySampler Sampler(Config.DeliverSamples, 1, 4, Random, Samples);
    Sampler.Run([&Pool, &Receiver, &Sampler] {
        const std::int64_t Begin = NowNs();
        Pool.start([&Receiver, &Sampler, Begin] {
            QMetaObject::invokeMethod(
                &Receiver, [&Sampler, Begin] { Sampler.Delivered(Begin); }, Qt::QueuedConnection);
        });
    });
    Pool.waitForDone();
}

}  // namespace

TTaskSystem QtConcurrentTasks() {
    return {"qtconcurrent", &ConcurrentRoundtripNsPerItem, &ConcurrentAwaitResumeNs};
}

TTaskSystem QThreadPoolTasks() { return {"qthreadpool", nullptr, &PoolAwaitResumeNs}; }

}  // namespace velmora::bench
