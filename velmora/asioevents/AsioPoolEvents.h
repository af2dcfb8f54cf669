// TAsioPoolEvents: delivers a pool's messages and results to a Boost.Asio
// execution context (an io_context, or any executor the owner's thread
// runs) in slices within a frame budget, as handlers.
//
//   boost::asio::io_context Io;
//   TVelmora2 Pool;                            // on the thread that calls Io.run()
//   Pool.SetThreadResultsCallback(...);
//   TAsioPoolEvents Events(Pool, Io.get_executor());
//   auto Busy = boost::asio::make_work_guard(Io);
//   Events.SetOnWorkFinished([&] { Busy.reset(); });
//   Pool.Start();
//   Io.run();
//
// How: when a worker queues something for the owner, the pool's wake-up
// callback posts one handler to the executor (boost::asio::post); one at
// most is outstanding, however large the burst (velmora/slices/SlicePump.h).
// The handler drains messages, then results, for at most the frame budget
// (8 ms by default); while something is left it posts the next slice, which
// runs after the handlers queued meanwhile. A post that throws (out of
// memory) is retried. Nested loops are served: io_context::run_one or
// poll called from a handler, of this adapter or any other, runs the next
// slice. (Not under an io_context made with the concurrency hint 1: it
// keeps what a handler posts until that handler returns, so a run_one in a
// handler of the pool sees no slice; one in another handler does.)
//
// It keeps no work of its own on the context: a posted slice keeps run()
// going until it has run, but between bursts run() returns when nothing else
// holds it. Hold a work guard while the pool has work out (and reset it in
// OnWorkFinished, as above) to have run() wait for the pool.
//
// Handlers that throw: the exception stops the slice, and goes to the first
// of: the callback set with SetOnHandlerException; the unhandled-exception
// reporter installed on this thread (velmora/platform/UnhandledException.h);
// otherwise it leaves the slice's handler and so io_context::run(), as any
// handler's exception does in Asio, after the slice's callbacks. The rest
// comes in the next slice, already posted: call run() again to have it.
//
// Callbacks: OnDelivered and OnWorkFinished, as the Qt adapter's signals
// Delivered and WorkFinished (velmora/qtevents/PoolEvents.h): on the owner's
// thread, after a slice, outside every drain; either may use the pool or
// destroy it or this object.
//
// Ownership and lifetime: it owns nothing of the pool or the context, nor
// they anything of it; any of the three may go first. Destroying it unsets
// the pool's callback (the pool must still be used from this thread then);
// slices it posted that have not run then run as nothing. The pool may be
// destroyed first, by a handler too. The execution context may be destroyed
// first (its handlers are destroyed unrun): the adapter learns of it
// through a service of its own in the context and posts nothing afterwards.
// One per pool; while it lives it owns the pool's wake-up callback.
//
// Threads: construct, use and destroy it on the pool's owner thread, which
// must be the one thread that runs the executor's handlers; destroy the
// context there too.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include <velmora/pool/Velmora2.h>
#include <velmora/slices/SlicePump.h>

namespace velmora {

class TAsioPoolEvents final : public TSliceAdapter {
public:
    // Throws std::invalid_argument for a negative budget.
    TAsioPoolEvents(TVelmora2& Pool, boost::asio::any_io_executor Executor,
                    std::chrono::nanoseconds FrameBudget = DefaultFrameBudget);
    ~TAsioPoolEvents() override;

    TAsioPoolEvents(const TAsioPoolEvents&) = delete;
    TAsioPoolEvents& operator=(const TAsioPoolEvents&) = delete;

    const boost::asio::any_io_executor& Executor() const noexcept { return FExecutor; }

private:
    class TService;
    struct TState;

    bool PostWake() noexcept override;
    bool ArmContinuation() noexcept override;
    void DisarmContinuation() noexcept override {}  // a posted slice runs as nothing instead
    // The execution context is being destroyed (TService).
    void LoopGone() noexcept;

    boost::asio::any_io_executor FExecutor;
    // What the posted handlers hold: the way back to this object, cleared
    // by its destructor. Owner's thread only, but shared with handlers that
    // are copied on a worker.
    std::shared_ptr<TState> FState;
    TService* FService;  // null once the context has gone
};

}  // namespace velmora
