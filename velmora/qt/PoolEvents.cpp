#include <velmora/qt/PoolEvents.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <QCoreApplication>
#include <QEvent>

#include <velmora/platform/CriticalSection.h>
#include <velmora/qt/EventDispatch.h>

namespace velmora {
namespace {

const QEvent::Type DeliveryEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

// Shared by this object and the pool's wake-up callback, which a worker may
// be running at any moment. Receiver is cleared by this object's destructor
// and read by the callback, both under Lock, which the callback holds while
// it posts. Pool is cleared when the pool's callback goes (TPoolGone), on
// the owner's thread, and read by this object there: an atomic, so that a
// delivery never waits for a worker that is posting.
struct TPoolEvents::TShared {
    TCriticalSection Lock;
    TPoolEvents* Receiver VELMORA_GUARDED_BY(Lock) = nullptr;  // null once this object is gone
    std::atomic<TVelmora2*> Pool{nullptr};                     // null once the pool is gone
    // A delivery event is queued and has not begun: another would find
    // nothing the first will not drain, so none is posted.
    std::atomic<bool> Posted{false};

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
    {
        TCriticalSectionGuard Guard(FShared->Lock);
        FShared->Receiver = this;
    }
    FShared->Pool.store(&Pool);
    // On a worker: post, never drain; posting under the lock keeps this
    // object alive until the event is in Qt's queue, and Qt drops events
    // still queued for an object when it is destroyed.
    Pool.SetWakeUpCallback([Shared = FShared, Gone = std::make_shared<TPoolGone>(FShared)](TObject*) {
        if (Shared->Posted.exchange(true)) return;  // one is queued already
        TCriticalSectionGuard Guard(Shared->Lock);
        if (Shared->Receiver != nullptr)
            QCoreApplication::postEvent(Shared->Receiver, new QEvent(DeliveryEvent));
    });
    PostDelivery();  // for what was queued before the callback was set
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
    if (Event->type() != DeliveryEvent) return QObject::event(Event);
    // Lowered before the drain looks at the queues: whatever arrives from now
    // on may post the next event.
    FShared->Posted.store(false);
    // Errors from the handlers are reported as the pool's, like those of
    // any other handler in the window layer.
    if (TVelmora2* Pool = FShared->LivePool()) Dispatch(Pool, [this, Pool](TObject*) { Deliver(*Pool); });
    return true;
}

void TPoolEvents::PostDelivery() {
    if (!FShared->Posted.exchange(true)) QCoreApplication::postEvent(this, new QEvent(DeliveryEvent));
}

void TPoolEvents::Deliver(TVelmora2& Pool) {
    ++FDeliveries;
    constexpr auto AnyNumber = std::numeric_limits<std::int32_t>::max();
    const auto Deadline = std::chrono::steady_clock::now() + FFrameBudget;
    auto Remaining = [Deadline] {
        return std::max(std::chrono::nanoseconds::zero(), Deadline - std::chrono::steady_clock::now());
    };
    bool Left = false;
    try {
        Left = Pool.CheckIncomingMessages(AnyNumber, Remaining());
        // A handler may have destroyed the pool; its callback, and with it
        // TPoolGone, went with it.
        if (FShared->LivePool() == nullptr) return;
        Left = Pool.CheckIncomingResults(AnyNumber, Remaining()) || Left;
    } catch (...) {
        // The rest waits for the next event; the error goes on to Dispatch.
        if (FShared->LivePool() != nullptr) PostDelivery();
        throw;
    }
    if (Left && FShared->LivePool() != nullptr) PostDelivery();
}

}  // namespace velmora
