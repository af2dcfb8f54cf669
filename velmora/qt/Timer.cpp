/*
 * Wraps a QTimer whose timeout runs OnTimer through Dispatch, with the QTimer as the connection's
 * context so the binding goes with it; each setter stores its value, then UpdateTimer decides
 * again whether it ticks.
 */
#include <velmora/qt/Timer.h>

#include <QTimer>

namespace velmora {

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner), FTimer(std::make_unique<QTimer>()) {
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { Dispatch(this, FOnTimer); });
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool Value) {
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetInterval(std::int32_t Value) {
    FInterval = Value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    UpdateTimer();
}

bool TTimer::Active() const { return FTimer->isActive(); }

void TTimer::UpdateTimer() {
    // Stopping first makes every change restart the count.
    FTimer->stop();
    if (FEnabled && FInterval > 0 && FOnTimer) FTimer->start(FInterval);
}

}  // namespace velmora
