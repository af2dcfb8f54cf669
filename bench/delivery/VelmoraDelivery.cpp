// This pool's results reaching the owner's thread, used the way an
// application uses it: velmora through the Qt adapter TPoolEvents (or, with
// no event loop, WaitForIncoming and a drain); velmora_timer through a
// 33 ms QTimer that calls the parameterless drains, as the demonstration
// window does. Work items are objects handed over with AddWork; the worker
// callback answers each with a result object.
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <velmora/pool/Velmora2.h>
#include <velmora/qtevents/PoolEvents.h>
#include "common/VelmoraPool.h"
#include "delivery/Delivery.h"
#include "delivery/QtLoop.h"

namespace velmora::bench {
namespace {

// A result carrying the moment its worker handed it back.
class TStampedResult : public TObject {
public:
    std::int64_t Stamp = 0;
};

constexpr std::chrono::milliseconds DrainTimer{33};  // the demonstration window's

// The worker answers with a new result, stamped as the last thing before
// the pool takes it.
void AnswerStamped(TVelmora2& Pool) {
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*&, TObject*& Results) {
        auto* Result = new TStampedResult;
        Results = Result;
        Result->Stamp = NowNs();
    });
}

// The item goes back as its own result: one object per item.
void AnswerWithItem(TVelmora2& Pool) {
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = Data;
        Data = nullptr;
    });
}

// What drives the owner's drains while it lives: the event-loop adapter
// (Adapter), or the demonstration window's way, a timer that drains both
// queues completely. Goes before the pool is stopped.
template <bool Adapter>
class TOwnerDrive {
public:
    explicit TOwnerDrive(TVelmora2& Pool) {
        if constexpr (Adapter) {
            FEvents = std::make_unique<TPoolEvents>(Pool);  // its default frame budget
        } else {
            FTimer.setInterval(DrainTimer);
            QObject::connect(&FTimer, &QTimer::timeout, [&Pool] {
                Pool.CheckIncomingMessages();
                Pool.CheckIncomingResults();
            });
            FTimer.start();
        }
    }

private:
    QTimer FTimer;
    std::unique_ptr<TPoolEvents> FEvents;
};

template <bool Adapter>
void DeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TVelmora2 Pool;
    Configure(Pool, Config);
    AnswerStamped(Pool);
    Pool.Start();
    Warm(Pool, Config);
    // With the timer, the pause spans its period, so that results arrive at
    // every phase of it and the figure is its average wait, not its worst.
    TDeliverySampler Sampler(Config.DeliverSamples, 1,
                             Adapter ? 4 : static_cast<std::int32_t>(DrainTimer.count()), Random, Samples);
    Pool.SetThreadResultsCallback([&Sampler](TObject*, TObject*& Result) {
        Sampler.Delivered(static_cast<TStampedResult*>(Result)->Stamp);
    });
    std::optional<TOwnerDrive<Adapter>> Drive(std::in_place, Pool);
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); });
    Drive.reset();
    Pool.Stop();
}

void DeliverWaitNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TVelmora2 Pool;
    Configure(Pool, Config);
    AnswerStamped(Pool);
    Pool.Start();
    Warm(Pool, Config);
    bool Arrived = false;
    Pool.SetThreadResultsCallback([&](TObject*, TObject*& Result) {
        const std::int64_t Start = NowNs();
        Samples.push_back(static_cast<double>(Start - static_cast<TStampedResult*>(Result)->Stamp));
        Arrived = true;
    });
    for (std::int32_t S = 0; S < Config.DeliverSamples; ++S) {
        RandomPause(Random, 1'000, 4'000);
        Arrived = false;
        Pool.AddWork(new TBenchWork);
        for (std::int32_t Waits = 0; !Arrived; ++Waits) {
            if (Waits == 5) throw std::runtime_error("velmora: a result did not arrive within five seconds");
            Pool.WaitForIncoming(std::chrono::seconds(1));
            Pool.CheckIncomingResults();
        }
    }
    Pool.Stop();
}

template <bool Adapter>
TBurstFigures Burst(const TConfig& Config) {
    TVelmora2 Pool;
    Configure(Pool, Config);
    AnswerWithItem(Pool);
    Pool.Start();
    Warm(Pool, Config);
    TBurstRunner Runner(Config.BurstItems);
    Pool.SetThreadResultsCallback([&Runner](TObject*, TObject*&) { Runner.Handled(); });
    std::optional<TOwnerDrive<Adapter>> Drive(std::in_place, Pool);
    const TBurstFigures Figures = Runner.Run([&Pool, &Runner] {
        for (std::int32_t I = 0; I < Runner.Items(); ++I) Pool.AddWork(new TBenchWork);
    });
    Drive.reset();
    Pool.Stop();
    return Figures;
}

template <bool Adapter>
double IdleWakeupsPerS(const TConfig& Config) {
    TVelmora2 Pool;
    Configure(Pool, Config);
    AnswerStamped(Pool);
    Pool.Start();
    Warm(Pool, Config);
    std::int32_t Handled = 0;
    Pool.SetThreadResultsCallback([&Handled](TObject*, TObject*&) { ++Handled; });
    std::optional<TOwnerDrive<Adapter>> Drive(std::in_place, Pool);
    // A few results through the loop first, so that everything has run once.
    for (std::int32_t I = 0; I < 4 * Config.Threads; ++I) Pool.AddWork(new TBenchWork);
    RunLoopUntil([&] { return Pool.WorkFinished() && Handled == 4 * Config.Threads; },
                 "velmora: the warm-up results did not reach the owner's event loop");
    const double PerS = CountIdleWakeupsPerS(Config.IdleMs);
    Drive.reset();
    Pool.Stop();
    return PerS;
}

}  // namespace

TDeliverySystem VelmoraDelivery() {
    return {"velmora", &DeliverNs<true>, &DeliverWaitNs, &Burst<true>, &IdleWakeupsPerS<true>};
}

TDeliverySystem VelmoraTimerDelivery() {
    return {"velmora_timer", &DeliverNs<false>, nullptr, &Burst<false>, &IdleWakeupsPerS<false>};
}

}  // namespace velmora::bench
