// libuv: velmora_uv (the adapter TUvPoolEvents) against uv_async_send (the
// worker queues each result under a lock and calls uv_async_send, once per
// result; libuv coalesces the sends, and the async callback takes the whole
// queue), on a loop of the measurement's own.
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <velmora/uvevents/UvPoolEvents.h>
#include "loops/LoopBench.h"

namespace velmora::bench {
namespace {

class TUvDriver {
public:
    TUvDriver() { uv_loop_init(&FLoop); }
    // After StopEvery, UV_RUN_DEFAULT runs until no active or closing handle is left, so the close
    // callback frees the repeating timer before uv_loop_close.
    ~TUvDriver() {
        StopEvery();
        uv_run(&FLoop, UV_RUN_DEFAULT);  // until every handle is closed
        uv_loop_close(&FLoop);
    }
    TUvDriver(const TUvDriver&) = delete;
    TUvDriver& operator=(const TUvDriver&) = delete;

    uv_loop_t* Loop() noexcept { return &FLoop; }

    void After(std::chrono::milliseconds Delay, std::function<void()> Call) {
        // The TTimer lives on the heap with Handle.data pointing back to it, because libuv needs
        // the handle memory until the close callback, and that callback deletes it.
        auto* Timer = new TTimer{{}, std::move(Call)};
        uv_timer_init(&FLoop, &Timer->Handle);
        Timer->Handle.data = Timer;
        uv_timer_start(
            &Timer->Handle,
            [](uv_timer_t* Handle) {
                auto* Self = static_cast<TTimer*>(Handle->data);
                Self->Call();
                // Closed right after its single call (repeat 0), so each After leaves one handle
                // that goes away on a later loop pass.
                uv_close(reinterpret_cast<uv_handle_t*>(Handle),
                         [](uv_handle_t* Closed) { delete static_cast<TTimer*>(Closed->data); });
            },
            static_cast<std::uint64_t>(Delay.count()), 0);
    }
    void Every(std::chrono::milliseconds Period, std::function<void()> Call) {
        FEvery = new TTimer{{}, std::move(Call)};
        uv_timer_init(&FLoop, &FEvery->Handle);
        FEvery->Handle.data = FEvery;
        // The repeat equals the timeout, so the first tick comes one Period after start and then
        // every Period. The callback never closes the timer; StopEvery does.
        uv_timer_start(
            &FEvery->Handle, [](uv_timer_t* Handle) { static_cast<TTimer*>(Handle->data)->Call(); },
            static_cast<std::uint64_t>(Period.count()), static_cast<std::uint64_t>(Period.count()));
    }
    void StopEvery() {
        if (FEvery == nullptr) return;
        // uv_close also stops the timer. The TTimer is deleted only in the close callback once the
        // loop runs, and FEvery is cleared so a second call does nothing.
        uv_close(reinterpret_cast<uv_handle_t*>(&FEvery->Handle),
                 [](uv_handle_t* Closed) { delete static_cast<TTimer*>(Closed->data); });
        FEvery = nullptr;
    }
    // Waits at most 10 ms: a short timer of its own.
    void RunOnce() {
        // UV_RUN_ONCE alone could block without bound; this stack timer caps the wait at 10 ms.
        uv_timer_t Bound;
        uv_timer_init(&FLoop, &Bound);
        uv_timer_start(
            &Bound, [](uv_timer_t*) {}, 10, 0);
        uv_run(&FLoop, UV_RUN_ONCE);
        // The stack handle must be fully closed before RunOnce returns. Close callbacks run only
        // on a later loop pass, which the NOWAIT run supplies without blocking.
        uv_close(reinterpret_cast<uv_handle_t*>(&Bound), nullptr);
        uv_run(&FLoop, UV_RUN_NOWAIT);  // closes it before it goes
    }

private:
    struct TTimer {
        uv_timer_t Handle;
        std::function<void()> Call;
    };

    uv_loop_t FLoop{};
    TTimer* FEvery = nullptr;
};

// The idiom's queue: the worker adds under the lock and sends; the async
// callback takes everything queued and handles it.
class TUvInbox {
public:
    // The async callback finds this object through FAsync.data, which is set here before any pool
    // exists to send.
    TUvInbox(uv_loop_t* Loop, std::function<void(std::int64_t Stamp)> Handle) : FHandle(std::move(Handle)) {
        uv_async_init(Loop, &FAsync, [](uv_async_t* Async) { static_cast<TUvInbox*>(Async->data)->Take(); });
        FAsync.data = this;
    }
    // Closes the handle; the loop must run before this object goes.
    void Close() { uv_close(reinterpret_cast<uv_handle_t*>(&FAsync), nullptr); }

    // Three sends before the loop wakes may yield a single callback that takes all three stamps.
    // The lock is released before the send.
    void Post(std::int64_t Stamp) {
        {
            std::lock_guard Guard(FLock);
            FQueued.push_back(Stamp);
        }
        // Counts every send, including those libuv merges, so WakeMessages reports one per result.
        Posts.fetch_add(1, std::memory_order_relaxed);
        uv_async_send(&FAsync);
    }

    std::atomic<std::int64_t> Posts{0};

private:
    void Take() {
        {
            std::lock_guard Guard(FLock);
            // Swapping takes the whole queue under the lock, and the handlers then run outside it,
            // so workers can keep queueing meanwhile.
            FTaken.swap(FQueued);
        }
        for (const std::int64_t Stamp : FTaken) FHandle(Stamp);
        // Cleared but not shrunk, so the next swap hands its capacity back to the worker side.
        FTaken.clear();
    }

    uv_async_t FAsync{};
    std::function<void(std::int64_t)> FHandle;
    std::mutex FLock;
    std::vector<std::int64_t> FQueued;  // guarded by FLock
    std::vector<std::int64_t> FTaken;   // the loop's thread
};

void AdapterDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TUvDriver Loop;
    TVelmora2 Pool;
    StartStampingPool(Pool, Config);
    TLoopSampler<TUvDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    // Delivered records the current time minus the worker's stamp and arms the next pause.
    Pool.SetThreadResultsCallback([&Sampler](TObject*, TObject*& Result) {
        Sampler.Delivered(static_cast<TLoopStamped*>(Result)->Stamp);
    });
    // Built after the callback is set, and reset before Pool.Stop().
    std::optional<TUvPoolEvents> Events(std::in_place, Pool, Loop.Loop());
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "velmora_uv: a result did not arrive");
    Events.reset();
    Pool.Stop();
}

void IdiomDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TUvDriver Loop;
    TLoopSampler<TUvDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    // Declared after Loop, so it is destroyed before the loop. Each stamp goes straight to
    // Delivered.
    TUvInbox Inbox(Loop.Loop(), [&Sampler](std::int64_t Stamp) { Sampler.Delivered(Stamp); });
    TVelmora2 Pool;
    StartPostingPool(Pool, Config, [&Inbox](std::int64_t Stamp) { Inbox.Post(Stamp); });
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "uv_async_send: a result did not arrive");
    // The pool is stopped before the handle is closed. The NOWAIT run then completes the close
    // before Inbox goes out of scope.
    Pool.Stop();
    Inbox.Close();
    uv_run(Loop.Loop(), UV_RUN_NOWAIT);
}

TLoopBurstFigures AdapterBurst(const TConfig& Config) {
    TUvDriver Loop;
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    TLoopBurst<TUvDriver> Burst(Loop, Config.BurstItems);
    Pool.SetThreadResultsCallback([&Burst](TObject*, TObject*&) { Burst.Handled(); });
    std::optional<TUvPoolEvents> Events(std::in_place, Pool, Loop.Loop());
    while (Events->Deliveries() == 0) Loop.RunOnce();  // its first slice, for what came before
    // Baselines are taken after the first slice, so only the burst's wake posts and slices are
    // counted.
    const std::uint64_t PostsBefore = Events->WakePosts();
    const std::int64_t SlicesBefore = Events->Deliveries();
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "velmora_uv: the burst's results stopped coming");
    Figures.WakeMessages = static_cast<double>(Events->WakePosts() - PostsBefore);
    Figures.Slices = static_cast<double>(Events->Deliveries() - SlicesBefore);
    Events.reset();
    Pool.Stop();
    return Figures;
}

TLoopBurstFigures IdiomBurst(const TConfig& Config) {
    TUvDriver Loop;
    TLoopBurst<TUvDriver> Burst(Loop, Config.BurstItems);
    // The handler ignores the stamp; each call only counts toward the burst.
    TUvInbox Inbox(Loop.Loop(), [&Burst](std::int64_t) { Burst.Handled(); });
    TVelmora2 Pool;
    StartPostingPool(Pool, Config, [&Inbox](std::int64_t Stamp) { Inbox.Post(Stamp); });
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "uv_async_send: the burst's results stopped coming");
    Pool.Stop();
    // Read before Close. Every post came before its handled result, so the end of Burst.Run
    // already implies the full count.
    Figures.WakeMessages = static_cast<double>(Inbox.Posts.load());
    Inbox.Close();
    uv_run(Loop.Loop(), UV_RUN_NOWAIT);
    return Figures;
}

}  // namespace

std::vector<TLoopSystem> UvLoopSystems() {
    // Adapter, then idiom, as PrintLoopsTable's pairing expects.
    return {{"velmora_uv", &AdapterDeliverNs, &AdapterBurst},
            {"uv_async_send", &IdiomDeliverNs, &IdiomBurst}};
}

}  // namespace velmora::bench
