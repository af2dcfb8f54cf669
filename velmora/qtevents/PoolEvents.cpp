#include <velmora/qtevents/PoolEvents.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/UnhandledException.h>

namespace velmora {
namespace {

const QEvent::Type DeliveryEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The last of a handler exception's ways out (see PoolEvents.h).
Q_LOGGING_CATEGORY(HandlerExceptionLog, "velmora.qtevents")

// what() of a standard exception, a fixed text for anything else.
std::string WhatOf(const std::exception_ptr& E) {
    try {
        if (E) std::rethrow_exception(E);
    } catch (const std::exception& Caught) {
        return Caught.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace

// Shared by this object and the pool's wake-up callback, which a worker may
// be running at any moment. Receiver is cleared by this object's destructor
// and read by the callback, both under Lock, which the callback holds while
// it posts. Pool is cleared when the pool's callback goes (TPoolGone), on
// the owner's thread, and read by this object there: an atomic, so that a
// delivery never waits for a worker that is posting.
//
// Scheduled and Missed: one delivery at a time. Scheduled is raised from
// the moment a delivery event is posted until a slice finds nothing left,
// continuations included; while it is raised the callback posts nothing and
// raises Missed instead, and the slice that lowers Scheduled then looks at
// Missed (see TPoolEvents::Unschedule). The pool calls the callback at most
// once per drain, so a call it made must always be followed by a drain:
// the callback raises Missed before it looks at Scheduled, and the owner
// lowers Scheduled before it looks at Missed, so either the owner sees the
// call or the callback sees Scheduled lowered and posts itself.
struct TPoolEvents::TShared {
    TCriticalSection Lock;
    TPoolEvents* Receiver VELMORA_GUARDED_BY(Lock) = nullptr;  // null once this object is gone
    std::atomic<TVelmora2*> Pool{nullptr};                     // null once the pool is gone
    std::atomic<bool> Scheduled{false};
    std::atomic<bool> Missed{false};

    TVelmora2* LivePool() const noexcept { return Pool.load(); }
};

// Held by the pool's callback alone: it is destroyed with the last copy of
// the callback, that is when the pool is destroyed or its callback is
// replaced, and then tells the shared state that the pool is out of reach.
class TPoolEvents::TPoolGone {
public:
    explicit TPoolGone(std::shared_ptr<TShared> Shared) : FShared(std::move(Shared)) {}
    ~TPoolGone() { FShared->Pool.store(nullptr); }
    TPoolGone(const TPoolGone&) = delete;
    TPoolGone& operator=(const TPoolGone&) = delete;

private:
    std::shared_ptr<TShared> FShared;
};

TPoolEvents::TPoolEvents(TVelmora2& Pool, QObject* Parent, std::chrono::nanoseconds FrameBudget)
    : QObject(Parent), FShared(std::make_shared<TShared>()), FFrameBudget(DefaultFrameBudget) {
    SetFrameBudget(FrameBudget);
    // A zero timer runs once the loop has handled what is pending (input,
    // painting, due timers): the next slice of a burst waits for them.
    FContinuation.setSingleShot(true);
    FContinuation.setInterval(0);
    connect(&FContinuation, &QTimer::timeout, this, [this] { RunSlice(); });
    {
        TCriticalSectionGuard Guard(FShared->Lock);
        FShared->Receiver = this;
    }
    FShared->Pool.store(&Pool);
    NoteWorkLeft(Pool);  // work added before: its end is a batch's end too
    // On a worker: post, never drain; posting under the lock keeps this
    // object alive until the event is in Qt's queue, and Qt drops events
    // still queued for an object when it is destroyed.
    Pool.SetWakeUpCallback([Shared = FShared, Gone = std::make_shared<TPoolGone>(FShared)](TObject*) {
        Shared->Missed.store(true);                    // first: see TShared
        if (Shared->Scheduled.exchange(true)) return;  // a delivery is on its way
        Shared->Missed.store(false);                   // this call posts the delivery itself
        TCriticalSectionGuard Guard(Shared->Lock);
        if (Shared->Receiver != nullptr)
            QCoreApplication::postEvent(Shared->Receiver, new QEvent(DeliveryEvent));
    });
    Schedule();  // for what was queued before the callback was set
}

TPoolEvents::~TPoolEvents() {
    {
        TCriticalSectionGuard Guard(FShared->Lock);
        FShared->Receiver = nullptr;
    }
    // Waits for a call of the callback in progress, and destroys it (and
    // with it TPoolGone).
    if (TVelmora2* Pool = FShared->LivePool()) Pool->SetWakeUpCallback({});
}

void TPoolEvents::SetFrameBudget(std::chrono::nanoseconds Value) {
    if (Value < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TPoolEvents: the frame budget is negative");
    FFrameBudget = Value;
}

bool TPoolEvents::event(QEvent* Event) {
    // A delivery event may have been made on a worker, under Lock. Qt's
    // queue hands it over safely, but through its own locks, which the
    // thread sanitizer does not see unless Qt itself is built with it;
    // taking Lock before reading the event shows it the hand-over. Once per
    // event of this object, and almost never contended.
    { TCriticalSectionGuard Guard(FShared->Lock); }
    if (Event->type() != DeliveryEvent) return QObject::event(Event);
    RunSlice();
    return true;
}

void TPoolEvents::Schedule() {
    if (!FShared->Scheduled.exchange(true)) QCoreApplication::postEvent(this, new QEvent(DeliveryEvent));
}

void TPoolEvents::Unschedule() {
    // Lowered first, then Missed read: see TShared.
    FShared->Scheduled.store(false);
    if (FShared->Missed.exchange(false)) Schedule();
}

void TPoolEvents::RunSlice() {
    TVelmora2* Pool = FShared->LivePool();
    if (Pool == nullptr) return;
    // Work added since the last slice, perhaps settled by this one.
    NoteWorkLeft(*Pool);
    const std::uint64_t HandedOutBefore = Pool->HandedOutSoFar();
    const QPointer<TPoolEvents> Self(this);
    // Caught here: an exception must not unwind through Qt's frames, which
    // called this slice.
    try {
        Deliver(*Pool);
    } catch (...) {
        ReportHandlerException(std::current_exception());
    }
    // The exception's callback may have destroyed this object.
    if (Self) Announce(HandedOutBefore);
}

void TPoolEvents::NoteWorkLeft(const TVelmora2& Pool) noexcept {
    if (!Pool.WorkFinished()) FWorkSeen = true;
}

// After the slice, outside every drain, so that a slot may use the pool, or
// destroy it or this object: after an emission Self is checked before any
// member is touched, and the pool is looked up anew in the shared state.
void TPoolEvents::Announce(std::uint64_t HandedOutBefore) {
    TVelmora2* Pool = FShared->LivePool();
    if (Pool == nullptr) return;  // a handler destroyed it
    if (Pool->HandedOutSoFar() != HandedOutBefore) {
        const QPointer<TPoolEvents> Self(this);
        Q_EMIT Delivered();
        if (!Self) return;
        Pool = FShared->LivePool();
        if (Pool == nullptr) return;
    }
    // Looked at after Delivered's slots: one that added work defers
    // WorkFinished to the slice that settles that work too.
    NoteWorkLeft(*Pool);
    if (!Pool->WorkFinished() || !FWorkSeen) return;
    FWorkSeen = false;  // before the emission: a slot may add work, or run a nested slice
    Q_EMIT WorkFinished();
}

void TPoolEvents::ReportHandlerException(const std::exception_ptr& E) noexcept {
    std::exception_ptr Unreported = E;
    if (FOnHandlerException) {
        try {
            FOnHandlerException(E);
            return;
        } catch (...) {
            // The callback failed: what it threw goes on, rather than be lost.
            Unreported = std::current_exception();
        }
    }
    // The pool is the sender, unless a handler destroyed it.
    if (ReportUnhandledException(FShared->LivePool(), Unreported)) return;
    try {
        qCCritical(HandlerExceptionLog, "A handler of the pool threw: %s", WhatOf(Unreported).c_str());
    } catch (...) {
        // Out of memory while logging: nothing else is left to report it.
    }
}

void TPoolEvents::Deliver(TVelmora2& Pool) {
    ++FDeliveries;
    constexpr auto AnyNumber = std::numeric_limits<std::int32_t>::max();
    bool Left = false;
    try {
        // Messages, then results, as one drain within the frame budget: a
        // work group's progress callback comes at most once per slice.
        Left = Pool.CheckIncoming(AnyNumber, FFrameBudget);
    } catch (...) {
        // The rest comes in the next slice; the error goes on to RunSlice.
        if (FShared->LivePool() != nullptr) FContinuation.start();
        throw;
    }
    if (FShared->LivePool() == nullptr) return;
    // Still scheduled while something is left: the callback stays quiet, and
    // the next slice comes from the zero timer, after what the loop has
    // pending.
    if (Left)
        FContinuation.start();
    else
        Unschedule();
}

}  // namespace velmora
