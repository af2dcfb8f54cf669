// GLib: velmora_glib (the adapter TGLibPoolEvents) against glib_idle_add (an
// idle source attached per result, from the worker), on a main context of
// the measurement's own, pushed as this thread's default.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <velmora/glibevents/GLibPoolEvents.h>
#include "loops/LoopBench.h"

namespace velmora::bench {
namespace {

class TGLibDriver {
public:
    // Pushing the new context as this thread's default pairs with the pop in the destructor, which
    // must run on the same thread.
    TGLibDriver() : FContext(g_main_context_new()) { g_main_context_push_thread_default(FContext); }
    // The repeating timer is stopped first. Then every ready source is dispatched without blocking
    // until an iteration dispatches nothing, and only after that is the context popped and
    // released.
    ~TGLibDriver() {
        StopEvery();
        while (g_main_context_iteration(FContext, FALSE)) continue;
        g_main_context_pop_thread_default(FContext);
        g_main_context_unref(FContext);
    }
    // A copy would pop and unref the same context twice.
    TGLibDriver(const TGLibDriver&) = delete;
    TGLibDriver& operator=(const TGLibDriver&) = delete;

    GMainContext* Context() const noexcept { return FContext; }

    void After(std::chrono::milliseconds Delay, std::function<void()> Call) {
        // Returning false maps to G_SOURCE_REMOVE in Attach, so the timeout fires once.
        Attach(g_timeout_source_new(static_cast<guint>(Delay.count())), [Call = std::move(Call)] {
            Call();
            return false;
        });
    }
    void Every(std::chrono::milliseconds Period, std::function<void()> Call) {
        // Returning true keeps the source alive. FEvery holds the reference from
        // g_timeout_source_new so that StopEvery can destroy it.
        FEvery = Attach(g_timeout_source_new(static_cast<guint>(Period.count())), [Call = std::move(Call)] {
            Call();
            return true;
        });
    }
    void StopEvery() {
        // Does nothing when no timer runs, so the destructor can call it after a burst has already
        // stopped the timer.
        if (FEvery == nullptr) return;
        // Destroying detaches the source and frees its heap std::function through the destroy
        // notify; the unref then drops this object's own reference.
        g_source_destroy(FEvery);
        g_source_unref(FEvery);
        FEvery = nullptr;
    }
    // TRUE lets the iteration block until some source is ready, with no time bound of its own.
    void RunOnce() { g_main_context_iteration(FContext, TRUE); }

    // Attaches an idle source that calls Call once: the idiom's post, from
    // any thread (attaching is thread-safe, and wakes the context).
    static void PostIdle(GMainContext* Context, std::function<void()> Call) {
        GSource* Source = g_idle_source_new();
        // The heap copy of Call is deleted by the destroy notify when the source is freed.
        g_source_set_callback(
            Source,
            [](gpointer Data) -> gboolean {
                (*static_cast<std::function<void()>*>(Data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(Call)),
            [](gpointer Data) { delete static_cast<std::function<void()>*>(Data); });
        g_source_attach(Source, Context);
        // After this unref the context holds the only reference, so the source is freed after its
        // one dispatch.
        g_source_unref(Source);
    }

private:
    // Wraps Call in a heap std::function that the destroy notify frees; true continues the source
    // and false removes it. Returns the source with the creator's reference still held.
    GSource* Attach(GSource* Source, std::function<bool()> Call) {
        g_source_set_callback(
            Source,
            [](gpointer Data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(Data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            new std::function<bool()>(std::move(Call)),
            [](gpointer Data) { delete static_cast<std::function<bool()>*>(Data); });
        g_source_attach(Source, FContext);
        return Source;
    }

    GMainContext* FContext;
    GSource* FEvery = nullptr;
};

void AdapterDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TGLibDriver Loop;
    TVelmora2 Pool;
    StartStampingPool(Pool, Config);
    TLoopSampler<TGLibDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    // Delivered turns the worker's stamp into one latency sample and schedules the next submit.
    Pool.SetThreadResultsCallback([&Sampler](TObject*, TObject*& Result) {
        Sampler.Delivered(static_cast<TLoopStamped*>(Result)->Stamp);
    });
    // The adapter is given the context, and the optional's reset destroys it before Pool.Stop().
    std::optional<TGLibPoolEvents> Events(std::in_place, Pool, Loop.Context());
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "velmora_glib: a result did not arrive");
    Events.reset();
    Pool.Stop();
}

void IdiomDeliverNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TGLibDriver Loop;
    TLoopSampler<TGLibDriver> Sampler(Loop, Config.DeliverSamples, Random, Samples);
    GMainContext* Context = Loop.Context();
    TVelmora2 Pool;
    // Context is copied as a pointer. After warm-up, each result attaches a new idle source from
    // the worker thread.
    StartPostingPool(Pool, Config, [Context, &Sampler](std::int64_t Stamp) {
        TGLibDriver::PostIdle(Context, [&Sampler, Stamp] { Sampler.Delivered(Stamp); });
    });
    Sampler.Run([&Pool] { Pool.AddWork(new TBenchWork); }, "glib_idle_add: a result did not arrive");
    Pool.Stop();
}

TLoopBurstFigures AdapterBurst(const TConfig& Config) {
    TGLibDriver Loop;
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    TLoopBurst<TGLibDriver> Burst(Loop, Config.BurstItems);
    Pool.SetThreadResultsCallback([&Burst](TObject*, TObject*&) { Burst.Handled(); });
    std::optional<TGLibPoolEvents> Events(std::in_place, Pool, Loop.Context());
    while (Events->Deliveries() == 0) Loop.RunOnce();  // its first slice, for what came before
    // Counters are read after the first slice, so the burst's figures exclude it.
    const std::uint64_t PostsBefore = Events->WakePosts();
    const std::int64_t SlicesBefore = Events->Deliveries();
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "velmora_glib: the burst's results stopped coming");
    Figures.WakeMessages = static_cast<double>(Events->WakePosts() - PostsBefore);
    Figures.Slices = static_cast<double>(Events->Deliveries() - SlicesBefore);
    Events.reset();
    Pool.Stop();
    return Figures;
}

TLoopBurstFigures IdiomBurst(const TConfig& Config) {
    TGLibDriver Loop;
    TLoopBurst<TGLibDriver> Burst(Loop, Config.BurstItems);
    GMainContext* Context = Loop.Context();
    std::atomic<std::int64_t> Posts{0};
    TVelmora2 Pool;
    // Posts is counted before the attach, so every handled result has already been counted when
    // Burst.Run returns.
    StartPostingPool(Pool, Config, [Context, &Burst, &Posts](std::int64_t) {
        Posts.fetch_add(1, std::memory_order_relaxed);
        TGLibDriver::PostIdle(Context, [&Burst] { Burst.Handled(); });
    });
    TLoopBurstFigures Figures = Burst.Run(
        [&] {
            for (std::int64_t I = 0; I < Burst.Items(); ++I) Pool.AddWork(new TBenchWork);
        },
        "glib_idle_add: the burst's results stopped coming");
    Pool.Stop();
    Figures.WakeMessages = static_cast<double>(Posts.load());
    return Figures;
}

}  // namespace

std::vector<TLoopSystem> GLibLoopSystems() {
    // Adapter first, then its idiom; PrintLoopsTable pairs them by position.
    return {{"velmora_glib", &AdapterDeliverNs, &AdapterBurst},
            {"glib_idle_add", &IdiomDeliverNs, &IdiomBurst}};
}

}  // namespace velmora::bench
