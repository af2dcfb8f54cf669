// TWin32PoolEvents: delivers a pool's messages and results to a Win32
// thread's message loop in slices within a frame budget, with no polling
// timer.
//
//   TVelmora2 Pool;                       // on the GUI thread
//   Pool.SetThreadResultsCallback(...);
//   TWin32PoolEvents Events(Pool);
//   Events.SetOnWorkFinished([&] { ... });
//   Pool.Start();
//   while (GetMessageW(&Msg, nullptr, 0, 0) > 0) { TranslateMessage(&Msg); DispatchMessageW(&Msg); }
//
// How: a message-only window of its own and a registered window message
// ("velmora.win32events"). When a worker queues something for the owner,
// the pool's wake-up callback posts that message to the window, once at
// most until a slice has run, however large the burst
// (velmora/slices/SlicePump.h): a thread's queue holds 10,000 posted
// messages, and a post per result would fill it. A post that fails (the
// queue is full) is retried after 1, 2, 4 ... 100 ms until it goes through.
// The window procedure drains messages, then results, for at most the frame
// budget (8 ms by default). While something is left the next slice comes as
// soon as the thread has nothing else pending: posted at once when its
// queue holds no input, painting or timer, and otherwise from a timer of the
// window (USER_TIMER_MINIMUM), which Windows delivers after input and
// painting. Being messages to a window, the slices are dispatched by every
// loop the thread runs: modal dialogs, message boxes, menus, window moves.
//
// Handlers that throw: the exception stops the slice, never unwinds through
// the window procedure, and goes to the first of: the callback set with
// SetOnHandlerException; the unhandled-exception reporter installed on this
// thread (velmora/platform/UnhandledException.h); OutputDebugString, as
// "velmora.win32events: A handler of the pool threw: <what()>", after the
// slice's callbacks. The rest comes in the next slice either way.
//
// Callbacks: OnDelivered and OnWorkFinished, as the Qt adapter's signals
// Delivered and WorkFinished (velmora/qtevents/PoolEvents.h): on the owner's
// thread, after a slice, outside every drain; either may use the pool or
// destroy it or this object.
//
// Ownership and lifetime: it owns its window, and nothing of the pool, nor
// the pool anything of it; any of the adapter, the pool and the message
// loop may go first. Destroying it unsets the pool's callback (the pool
// must still be used from this thread then) and destroys the window, with
// what was posted to it. The pool may be destroyed first, by a handler too;
// the loop may end first (the posts then wait in the queue for the next
// loop, or go with the thread). One per pool; while it lives it owns the
// pool's wake-up callback.
//
// Threads: construct, use and destroy it on the pool's owner thread, which
// runs the message loop (the window belongs to it).
#pragma once

#include <windows.h>

#include <chrono>

#include <velmora/pool/Velmora2.h>
#include <velmora/slices/SlicePump.h>

namespace velmora {

class TWin32PoolEvents final : public TSliceAdapter {
public:
    // Throws std::invalid_argument for a negative budget, std::system_error
    // when the window cannot be made.
    explicit TWin32PoolEvents(TVelmora2& Pool, std::chrono::nanoseconds FrameBudget = DefaultFrameBudget);
    ~TWin32PoolEvents() override;

    TWin32PoolEvents(const TWin32PoolEvents&) = delete;
    TWin32PoolEvents& operator=(const TWin32PoolEvents&) = delete;

    // The message-only window, and the message posted to it.
    HWND Window() const noexcept { return FWindow; }
    static UINT WakeMessage();

private:
    bool PostWake() noexcept override;
    bool ArmContinuation() noexcept override;
    void DisarmContinuation() noexcept override;
    void ContinuationKept() noexcept override;

    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

    HWND FWindow = nullptr;
    bool FTimerSet = false;  // the continuation's timer; owner's thread
};

}  // namespace velmora
