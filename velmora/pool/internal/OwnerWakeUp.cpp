#include <velmora/pool/internal/OwnerWakeUp.h>

#include <thread>
#include <utility>

namespace velmora {

TOwnerWakeUp::~TOwnerWakeUp() { delete FHook.load(); }

void TOwnerWakeUp::SetHook(TWakeUpCallback Hook) {
    auto* New = Hook ? new TWakeUpCallback(std::move(Hook)) : nullptr;
    TWakeUpCallback* Old = FHook.exchange(New);
    // A worker counts itself in FCalls before it loads the hook: once the
    // count is seen at zero after the swap, every later call loads New.
    while (FCalls.load() > 0) std::this_thread::yield();
    delete Old;
    FPending.store(false);
}

void TOwnerWakeUp::FireHook() noexcept {
    // Read first: while a wake-up waits to be served, arrivals pay no
    // read-modify-write on this shared flag.
    if (FPending.load(std::memory_order_relaxed) || FPending.exchange(true)) return;
    FCalls.fetch_add(1);
    if (TWakeUpCallback* Hook = FHook.load()) {
        try {
            (*Hook)(FSender);
        } catch (...) {
            // Dropped, like every other error on a worker.
        }
    }
    FCalls.fetch_sub(1);
}

void TOwnerWakeUp::WakeWaiter() noexcept {
    if (!FWaiting.exchange(false)) return;  // another arrival woke the owner
    {
        TCriticalSectionGuard Guard(FLock);
        FSignalled = true;
    }
    FArrived.NotifyOne();
}

}  // namespace velmora
