// TPoolEvents: delivers a pool's messages and results to a Qt event loop as
// events, within a frame budget, with no polling timer.
//
// It sets the pool's wake-up callback. When a worker queues something for
// the owner, the callback posts an event to this object. The event drains
// messages, then results, for at most the frame budget (8 ms by default);
// when something is left, the next slice runs from a zero timer, that is
// once the loop has handled the input, painting and due timers that are
// pending. Only one delivery is under way at a time: while a burst is being
// delivered the callback posts nothing, so slices never pile up back to
// back ahead of the loop's own work. On construction it posts one event
// too, for what was queued before.
//
//   TVelmora2 Pool;                                 // on the GUI thread
//   Pool.SetThreadResultsCallback(...);
//   auto* Events = new TPoolEvents(Pool, &Window);  // owned by Window
//   Pool.Start();
//
// Needs Qt Core only: any QCoreApplication (or QGuiApplication,
// QApplication) program can use it.
//
// Handlers that throw: the exception stops the slice, never unwinds through
// Qt's frames, and goes to the first of these that is there; the rest is
// delivered by the next slice either way:
//   1. the callback set with SetOnHandlerException;
//   2. the process's unhandled-exception reporter installed on this thread
//      (velmora/platform/UnhandledException.h): in a program built on the
//      window layer's TApplication that is its error box, or its
//      OnException hook when one is set;
//   3. Qt's message handler: a critical message (qCCritical) in the logging
//      category "velmora.qtevents" with the exception's what(), which a
//      program redirects with qInstallMessageHandler like any other. Qt's
//      QT_FATAL_CRITICALS ends the program there, as for any critical message.
// A callback that throws itself has what it threw reported by 2 or 3.
//
// Ownership and lifetime: it owns nothing of the pool, and the pool nothing
// of it; either may be destroyed first. Destroying it unsets the pool's
// wake-up callback (the pool must still be used from this thread then); an
// event posted before either was destroyed never touches a pool that is
// gone. While it lives it owns the pool's wake-up callback: do not set
// another. One per pool.
//
// Threads: construct, use and destroy it on the pool's owner thread, which
// must run a Qt event loop; it is then the thread of this QObject too.
//
// Signals, so that the owner is told rather than polls. Both are emitted on
// the owner's thread (this object's), after a slice has ended and outside
// every drain, handler exception reported first; Delivered before
// WorkFinished when a slice has both:
//   Delivered()     after each slice that handed at least one message,
//                   result or error out (to the pool's handlers, or freed
//                   for want of one: the pool's HandedOutSoFar() rose);
//                   never after a slice that handed nothing out, such as
//                   one that only counted the ends of items without a
//                   result. An object whose handler threw is not counted.
//   WorkFinished()  after a slice that leaves the pool's WorkFinished()
//                   true, if one of the adapter's looks since its last
//                   WorkFinished found work left. It looks when it is
//                   constructed, when a slice starts, and once the slice and
//                   its Delivered are over. So it is emitted once per batch,
//                   by the slice that settles the batch's last item, and not
//                   by slices that find no work left. Work that is added and
//                   settled between two looks (by a handler of a slice that
//                   began with no work left, within that slice) goes unseen.
//                   A slot of it finds the pool's WorkFinished() true
//                   (unless an earlier slot of it added work).
// Cancelling: CancelAll, Withdraw and Clear settle the items they remove at
// once, outside any slice; the items still running end later, and the slice
// that counts the last of them emits WorkFinished (with AutoFreeResults on,
// their results are freed, so that slice may emit it without Delivered).
// When such a call leaves nothing running and nothing queued for the owner,
// no slice follows it: the pool's WorkFinished() is true when it returns,
// and WorkFinished is emitted only by a later slice that ends with no work
// left.
// A slot may use the pool in any way (add work, drain it, cancel) and may
// destroy the pool or this object; the adapter touches neither afterwards.
// When a handler or a slot of Delivered destroys the pool, no signal of
// that slice follows; when a slot of Delivered adds work, WorkFinished
// waits for it. A slot that runs a nested event loop may see the next
// slice, and its signals, before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <QObject>
#include <QTimer>

#include <velmora/pool/Velmora2.h>

class QEvent;

namespace velmora {

// Receives an exception that escaped one of the pool's handlers during a
// delivery, on the owner's thread, after the slice stopped.
using THandlerExceptionEvent = std::function<void(const std::exception_ptr& E)>;

class TPoolEvents : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultFrameBudget{8};

    // Parent, if given, owns this object as any QObject child.
    explicit TPoolEvents(TVelmora2& Pool, QObject* Parent = nullptr,
                         std::chrono::nanoseconds FrameBudget = DefaultFrameBudget);
    ~TPoolEvents() override;

    TPoolEvents(const TPoolEvents&) = delete;
    TPoolEvents& operator=(const TPoolEvents&) = delete;

    std::chrono::nanoseconds FrameBudget() const noexcept { return FFrameBudget; }
    // Throws std::invalid_argument for a negative budget.
    void SetFrameBudget(std::chrono::nanoseconds Value);

    // Deliveries so far: slices that drained the pool. For tests and
    // monitoring.
    std::int64_t Deliveries() const noexcept { return FDeliveries; }

    // Where a handler's exception goes instead of the default path (see
    // above); empty restores the default. The callback may destroy the pool.
    const THandlerExceptionEvent& OnHandlerException() const noexcept { return FOnHandlerException; }
    void SetOnHandlerException(THandlerExceptionEvent Value) { FOnHandlerException = std::move(Value); }

Q_SIGNALS:
    // See above: which thread, when, and what a slot may do.
    void Delivered();
    void WorkFinished();

protected:
    bool event(QEvent* Event) override;

private:
    struct TShared;
    class TPoolGone;

    void Schedule();
    void Unschedule();
    void RunSlice();
    void Deliver(TVelmora2& Pool);
    void NoteWorkLeft(const TVelmora2& Pool) noexcept;
    void Announce(std::uint64_t HandedOutBefore);
    void ReportHandlerException(const std::exception_ptr& E) noexcept;

    // What the pool's callback and this object share; see PoolEvents.cpp.
    std::shared_ptr<TShared> FShared;
    QTimer FContinuation;  // the next slice of a burst
    std::chrono::nanoseconds FFrameBudget;
    std::int64_t FDeliveries = 0;
    // True once a look found work left in the pool, until WorkFinished is
    // emitted for it.
    bool FWorkSeen = false;
    THandlerExceptionEvent FOnHandlerException;
};

}  // namespace velmora
