// TTimer: a component that raises OnTimer on the GUI thread every Interval
// milliseconds while it is enabled.
//
// The timer ticks while Enabled is true, Interval is above 0 and OnTimer is
// set; changing any of them restarts the count. Ticks are events of the
// message loop: none arrive while the GUI thread is busy (for instance while a
// handler blocks), and missed ticks are not made up. OnTimer runs through
// Dispatch(): an exception that escapes it is reported and the timer goes on
// ticking. Destroying the timer stops it.
//
// Threads: the GUI thread only; a QApplication must exist.
#pragma once

#include <cstdint>
#include <memory>

#include <velmora/platform/Component.h>
#include <velmora/qt/EventDispatch.h>

class QTimer;

namespace velmora {

class TTimer : public TComponent {
public:
    // Enabled, with an Interval of 1000 ms and no OnTimer: not yet ticking.
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;

    bool Enabled() const noexcept { return FEnabled; }
    void SetEnabled(bool Value);
    std::int32_t Interval() const noexcept { return FInterval; }
    void SetInterval(std::int32_t Value);
    const TNotifyEvent& OnTimer() const noexcept { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);

    // Whether ticks are being raised now.
    bool Active() const;

private:
    void UpdateTimer();

    std::unique_ptr<QTimer> FTimer;
    bool FEnabled = true;
    std::int32_t FInterval = 1000;
    TNotifyEvent FOnTimer;
};

}  // namespace velmora
