#include <velmora/pool/internal/IdleSignal.h>

namespace velmora {

void TIdleSignal::SignalOne() {
    {
        TCriticalSectionGuard Guard(FWaitLock);
        if (FIdle.load() == 0) return;  // another add signalled the last one
        FIdle.fetch_sub(1);
        ++FSignals;
    }
    FWaitChanged.NotifyOne();
}

void TIdleSignal::WakeAll() {
    {
        TCriticalSectionGuard Guard(FWaitLock);
        ++FWakeAlls;
    }
    FWaitChanged.NotifyAll();
}

}  // namespace velmora
