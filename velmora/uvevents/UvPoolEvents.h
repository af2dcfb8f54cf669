// TUvPoolEvents: delivers a pool's messages and results to a libuv loop in
// slices within a frame budget, with no polling timer.
//
//   uv_loop_t* Loop = uv_default_loop();
//   TVelmora2 Pool;                          // on the thread that runs the loop
//   Pool.SetThreadResultsCallback(...);
//   auto Events = std::make_unique<TUvPoolEvents>(Pool, Loop);
//   Events->SetOnWorkFinished([&] { Events.reset(); });  // uv_run returns once it is gone
//   Pool.Start();
//   uv_run(Loop, UV_RUN_DEFAULT);
//
// How: a uv_async_t of its own. When a worker queues something for the
// owner, the pool's wake-up callback calls uv_async_send, once at most until
// a slice has run, however large the burst (velmora/slices/SlicePump.h;
// libuv would coalesce the sends anyway, this keeps the workers from making
// them). The async callback drains messages, then results, for at most the
// frame budget (8 ms by default); while something is left, the next slice
// comes from a uv_idle_t of its own, in the loop's next iteration, after the
// due timers, I/O callbacks and check handles of this one. Nested loops are
// served: uv_run called from a callback (of this adapter or another) runs
// the next slices.
//
// Its handles are active while it lives, so uv_run(UV_RUN_DEFAULT) keeps
// going until it is destroyed (or uv_stop is called): destroy it when the
// work is done, as above.
//
// Handlers that throw: the exception stops the slice, never unwinds through
// libuv's frames, and goes to the first of: the callback set with
// SetOnHandlerException; the unhandled-exception reporter installed on this
// thread (velmora/platform/UnhandledException.h); the standard error, as a
// line "velmora.uvevents: A handler of the pool threw: <what()>", after the
// slice's callbacks. The rest comes in the next slice either way.
//
// Callbacks: OnDelivered and OnWorkFinished, as the Qt adapter's signals
// Delivered and WorkFinished (velmora/qtevents/PoolEvents.h): on the owner's
// thread, after a slice, outside every drain; either may use the pool or
// destroy it or this object.
//
// Ownership and lifetime: it owns nothing of the pool, nor the pool
// anything of it; it owns its two handles. Destroying it unsets the pool's
// callback (the pool must still be used from this thread then) and closes
// its handles; as for any libuv handle, their memory is freed by the close
// callbacks, so the loop must run once more (uv_run, any mode) before
// uv_loop_close. The pool may be destroyed first, by a handler too; the loop
// may stop running first (uv_stop, uv_run returned). One per pool; while it
// lives it owns the pool's wake-up callback.
//
// Threads: construct, use and destroy it on the pool's owner thread, which
// must be the thread that runs Loop.
#pragma once

#include <uv.h>

#include <chrono>

#include <velmora/pool/Velmora2.h>
#include <velmora/slices/SlicePump.h>

namespace velmora {

class TUvPoolEvents final : public TSliceAdapter {
public:
    // Throws std::invalid_argument for a negative budget, std::system_error
    // when libuv refuses a handle.
    TUvPoolEvents(TVelmora2& Pool, uv_loop_t* Loop,
                  std::chrono::nanoseconds FrameBudget = DefaultFrameBudget);
    ~TUvPoolEvents() override;

    TUvPoolEvents(const TUvPoolEvents&) = delete;
    TUvPoolEvents& operator=(const TUvPoolEvents&) = delete;

private:
    struct THandles;

    bool PostWake() noexcept override;
    bool ArmContinuation() noexcept override;
    void DisarmContinuation() noexcept override;

    static void OnWake(uv_async_t* Handle);
    static void OnNext(uv_idle_t* Handle);
    static void OnClosed(uv_handle_t* Handle);

    THandles* FHandles;  // freed by the last close callback
};

}  // namespace velmora
