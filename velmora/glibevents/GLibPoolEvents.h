// TGLibPoolEvents: delivers a pool's messages and results to a GLib main
// context (and so to a GTK program) in slices within a frame budget, with no
// polling timer.
//
//   TVelmora2 Pool;                       // on the thread that iterates the context
//   Pool.SetThreadResultsCallback(...);
//   TGLibPoolEvents Events(Pool);         // the default main context
//   Events.SetOnWorkFinished([] { ... });
//   Pool.Start();
//   g_main_loop_run(Loop);                // or g_application_run, gtk_main...
//
// How: one GSource of its own, attached to the context. When a worker queues
// something for the owner, the pool's wake-up callback raises the source's
// flag and wakes the context (g_main_context_wakeup); one wake at most is
// outstanding, however large the burst (velmora/slices/SlicePump.h). The
// source drains messages, then results, for at most the frame budget (8 ms
// by default), and while something is left it stays ready: the next slice
// comes once the context has dispatched every source of higher priority
// that is ready. Its priority is G_PRIORITY_DEFAULT_IDLE unless told
// otherwise, so GTK's input (G_PRIORITY_DEFAULT), its redraw
// (G_PRIORITY_HIGH_IDLE + 20) and due timers go first between slices, as
// with g_idle_add. The source may recurse: a loop a handler runs (a nested
// g_main_loop_run, a dialog's) gets the next slices too.
//
// Handlers that throw: the exception stops the slice, never unwinds through
// GLib's frames, and goes to the first of: the callback set with
// SetOnHandlerException; the unhandled-exception reporter installed on this
// thread (velmora/platform/UnhandledException.h); GLib's log, as a critical
// message in the log domain "velmora.glibevents" ("A handler of the pool
// threw: <what()>"), after the slice's callbacks (G_DEBUG=fatal-criticals
// ends the program there, as for any critical). The rest comes in the next
// slice either way.
//
// Callbacks: OnDelivered and OnWorkFinished, as the Qt adapter's signals
// Delivered and WorkFinished (velmora/qtevents/PoolEvents.h): on the owner's
// thread, after a slice, outside every drain; either may use the pool or
// destroy it or this object.
//
// Ownership and lifetime: it owns nothing of the pool nor the pool anything
// of it, and holds a reference on the context. Any of the three may go
// first: destroying it detaches its source and unsets the pool's callback
// (the pool must still be used from this thread then); the pool may be
// destroyed first, by a handler too; the main loop may end or be unref'd
// first (the context lives on with this object's reference). One per pool;
// while it lives it owns the pool's wake-up callback.
//
// Threads: construct, use and destroy it on the pool's owner thread, which
// must be the thread that iterates Context (for a context other than the
// default one: g_main_context_push_thread_default, then run it).
#pragma once

#include <glib.h>

#include <chrono>

#include <velmora/pool/Velmora2.h>
#include <velmora/slices/SlicePump.h>

namespace velmora {

class TGLibPoolEvents final : public TSliceAdapter {
public:
    // Context null: the default main context. Throws std::invalid_argument
    // for a negative budget.
    explicit TGLibPoolEvents(TVelmora2& Pool, GMainContext* Context = nullptr,
                             std::chrono::nanoseconds FrameBudget = DefaultFrameBudget,
                             int Priority = G_PRIORITY_DEFAULT_IDLE);
    ~TGLibPoolEvents() override;

    TGLibPoolEvents(const TGLibPoolEvents&) = delete;
    TGLibPoolEvents& operator=(const TGLibPoolEvents&) = delete;

    GMainContext* Context() const noexcept { return FContext; }

private:
    struct TSource;

    bool PostWake() noexcept override;
    bool ArmContinuation() noexcept override;
    void DisarmContinuation() noexcept override;

    static gboolean Prepare(GSource* Source, gint* Timeout);
    static gboolean Check(GSource* Source);
    static gboolean Dispatch(GSource* Source, GSourceFunc, gpointer);

    GMainContext* FContext;  // a reference of ours
    TSource* FSource;        // ours, attached to FContext
    // The continuation is armed: the source stays ready. Owner's thread
    // (read in the source's prepare and check, which run there).
    bool FArmed = false;
};

}  // namespace velmora
