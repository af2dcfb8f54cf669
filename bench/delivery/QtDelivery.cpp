// Qt's own ways of handing a result from a pool thread to the owner's event
// loop, as their users write them:
//   qthreadpool:  QThreadPool::start, and the task posts a queued call to a
//                 receiver that lives on the owner's thread;
//   qtconcurrent: QtConcurrent::run on a QThreadPool, one QFutureWatcher per
//                 item, whose finished signal reaches the owner's thread.
// Both pools have TConfig::Threads threads.
#include <QFutureWatcher>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdint>

#include "delivery/Delivery.h"
#include "delivery/QtLoop.h"

namespace velmora::bench {
namespace {

// qthreadpool: Handle(Stamp) runs on the receiver's (this) thread.
template <class THandle>
void StartPosting(QThreadPool& Pool, QObject& Receiver, THandle& Handle) {
    Pool.start([&Receiver, &Handle] {
        const std::int64_t Stamp = NowNs();
        QMetaObject::invokeMethod(
            &Receiver, [&Handle, Stamp] { Handle(Stamp); }, Qt::QueuedConnection);
    });
}

// qtconcurrent: Handle(Result) runs on the receiver's (this) thread when the
// future has finished.
template <class THandle>
void RunWatched(QThreadPool& Pool, QObject& Receiver, THandle& Handle) {
    auto* Watcher = new QFutureWatcher<std::int64_t>(&Receiver);
    QObject::connect(Watcher, &QFutureWatcherBase::finished, &Receiver, [Watcher, &Handle] {
        Handle(Watcher->result());
        Watcher->deleteLater();
    });
    Watcher->setFuture(QtConcurrent::run(&Pool, [] { return NowNs(); }));
}

void QtPoolDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    QObject Receiver;
    TDeliverySampler Sampler(Config.DeliverSamples, 1, 4, Random, Samples);
    auto Handle = [&Sampler](std::int64_t Stamp) { Sampler.Delivered(Stamp); };
    Sampler.Run([&] { StartPosting(Pool, Receiver, Handle); });
    Pool.waitForDone();
}

void ConcurrentDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    QObject Receiver;
    TDeliverySampler Sampler(Config.DeliverSamples, 1, 4, Random, Samples);
    auto Handle = [&Sampler](std::int64_t Stamp) { Sampler.Delivered(Stamp); };
    Sampler.Run([&] { RunWatched(Pool, Receiver, Handle); });
    Pool.waitForDone();
}

TBurstFigures QtPoolBurst(const TConfig& Config) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    QObject Receiver;
    TBurstRunner Runner(Config.BurstItems);
    auto Handle = [&Runner](std::int64_t) { Runner.Handled(); };
    const TBurstFigures Figures = Runner.Run([&] {
        for (std::int32_t I = 0; I < Runner.Items(); ++I) StartPosting(Pool, Receiver, Handle);
    });
    Pool.waitForDone();
    return Figures;
}

TBurstFigures ConcurrentBurst(const TConfig& Config) {
    QThreadPool Pool;
    WarmQtPool(Pool, Config.Threads);
    TBurstFigures Figures;
    {
        // The watchers go with the receiver, before the loop's last events.
        QObject Receiver;
        TBurstRunner Runner(Config.BurstItems);
        auto Handle = [&Runner](std::int64_t) { Runner.Handled(); };
        Figures = Runner.Run([&] {
            for (std::int32_t I = 0; I < Runner.Items(); ++I) RunWatched(Pool, Receiver, Handle);
        });
        Pool.waitForDone();
    }
    return Figures;
}

}  // namespace

TDeliverySystem QThreadPoolDelivery() {
    return {"qthreadpool", &QtPoolDeliverNs, nullptr, &QtPoolBurst, nullptr};
}

TDeliverySystem QtConcurrentDelivery() {
    return {"qtconcurrent", &ConcurrentDeliverNs, nullptr, &ConcurrentBurst, nullptr};
}

}  // namespace velmora::bench
