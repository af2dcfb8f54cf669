// Boost.Asio: velmora_asio (the adapter TAsioPoolEvents) against asio_post
// (boost::asio::post of a handler per result, from the worker), on an
// io_context of the measurement's own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <velmora/asioevents/AsioPoolEvents.h>
#include "loops/LoopBench.h"

namespace velmora::bench {
namespace {

class TAsioDriver {
public:
    boost::asio::io_context& Io() noexcept { return FIo; }

    // The shared_ptr copied into the handler keeps the timer alive until its wait completes. A
    // wait that ends with an error, such as a cancel, skips Call.
    void After(std::chrono::milliseconds Delay, std::function<void()> Call) {
        auto Timer = std::make_shared<boost::asio::steady_timer>(FIo, Delay);
        Timer->async_wait([Timer, Call = std::move(Call)](const boost::system::error_code& Error) {
            if (!Error) Call();
        });
    }
    // Emplacing destroys any earlier timer, which cancels that timer's wait. The first tick comes
    // one Period after now, and Arm keeps the chain going from there.
    void Every(std::chrono::milliseconds Period, std::function<void()> Call) {
        FEvery.emplace(FIo);
        FPeriod = Period;
        FEveryCall = std::move(Call);
        Arm(std::chrono::steady_clock::now() + Period);
    }
    // Cancel only affects a wait that is still pending. A handler already queued with success
    // still runs, so clearing FEveryCall is what stops it from calling.
    void StopEvery() {
        if (FEvery) FEvery->cancel();
        FEveryCall = nullptr;
    }
    // Returns after one handler, or after 10 ms with none, so RunLoopUntil can still check its
    // ten-second stall limit when nothing arrives.
    void RunOnce() { FIo.run_one_for(std::chrono::milliseconds(10)); }

private:
    // Rearmed from its own expiry, so the period does not drift.
    void Arm(std::chrono::steady_clock::time_point At) {
        FEvery->expires_at(At);
        // With Period 5 ms from T0, expiries are T0+5, T0+10 and T0+15. A tick dispatched late at
        // T0+8 still rearms for T0+10, and an expiry already in the past completes at once.
        FEvery->async_wait([this, At](const boost::system::error_code& Error) {
            if (Error || !FEveryCall) return;
            FEveryCall();
            Arm(At + FPeriod);
        });
    }

    boost::asio::io_context FIo;
    // Counts as outstanding work, so the context does not stop for lack of work while it waits for
    // results from the workers.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FBusy{FIo.get_executor()};
    std::optional<boost::asio::steady_timer> FEvery;
    std::chrono::milliseconds FPeriod{0};
    std::function<void()> FEveryCall;
};

void AdapterDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TAsioDriver Loop;
    TVelmora2 Pool;
    StartStampingPool(Pool, Config);
    TLoopSampler<TAsioDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    // Delivered subtracts the worker's stamp from the current time, so each sample spans from the
    // hand-back to this handler.
    Pool.SetThreadResultsCallback([&Sampler](TObject*, TObject*& Result) {
        Sampler.Delivered(static_cast<TLoopStamped*>(Result)->Stamp);
    });
    // Built after the results callback is set, and held in an optional so it can be destroyed
    // before Pool.Stop() rather than at scope end.
    std::optional<TAsioPoolEvents> Events(std::in_place, Pool, Loop.Io().get_executor());
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "velmora_asio: a result did not arrive");
    Events.reset();
    Pool.Stop();
}

void IdiomDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TAsioDriver Loop;
    TLoopSampler<TAsioDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    boost::asio::io_context& Io = Loop.Io();
    TVelmora2 Pool;
    // After warm-up, each result becomes one post from the worker thread. Stamp is captured by
    // value and Sampler by reference.
    StartPostingPool(Pool, Config, [&Io, &Sampler](std::int64_t Stamp) {
        boost::asio::post(Io, [&Sampler, Stamp] { Sampler.Delivered(Stamp); });
    });
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "asio_post: a result did not arrive");
    Pool.Stop();
}

TLoopBurstFigures AdapterBurst(const TConfig& Config) {
    TAsioDriver Loop;
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    TLoopBurst<TAsioDriver> Burst(Loop, Config.BurstItems);
    Pool.SetThreadResultsCallback([&Burst](TObject*, TObject*&) { Burst.Handled(); });
    std::optional<TAsioPoolEvents> Events(std::in_place, Pool, Loop.Io().get_executor());
    while (Events->Deliveries() == 0) Loop.RunOnce();  // its first slice, for what came before
    const std::uint64_t PostsBefore = Events->WakePosts();
    // Baselines are taken after the first slice, so the figures count only the burst. For example,
    // WakePosts of 1 before and 7 after gives WakeMessages 6.
    const std::int64_t SlicesBefore = Events->Deliveries();
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "velmora_asio: the burst's results stopped coming");
    Figures.WakeMessages = static_cast<double>(Events->WakePosts() - PostsBefore);
    Figures.Slices = static_cast<double>(Events->Deliveries() - SlicesBefore);
    Events.reset();
    Pool.Stop();
    return Figures;
}

TLoopBurstFigures IdiomBurst(const TConfig& Config) {
    TAsioDriver Loop;
    TLoopBurst<TAsioDriver> Burst(Loop, Config.BurstItems);
    boost::asio::io_context& Io = Loop.Io();
    std::atomic<std::int64_t> Posts{0};
    TVelmora2 Pool;
    // Posts counts one per post. Each increment comes before its post and so before its Handled,
    // so the count is complete when Burst.Run returns.
    StartPostingPool(Pool, Config, [&Io, &Burst, &Posts](std::int64_t) {
        Posts.fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(Io, [&Burst] { Burst.Handled(); });
    });
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "asio_post: the burst's results stopped coming");
    Pool.Stop();
    // Slices keeps its default of -1, so MeasureLoops records no slices_per_burst for this idiom.
    Figures.WakeMessages = static_cast<double>(Posts.load());
    return Figures;
}

}  // namespace

std::vector<TLoopSystem> AsioLoopSystems() {
    // Adapter first, then its idiom; the table pairs systems by this order.
    return {{"velmora_asio", &AdapterDeliverNs, &AdapterBurst}, {"asio_post", &IdiomDeliverNs, &IdiomBurst}};
}

}  // namespace velmora::bench
