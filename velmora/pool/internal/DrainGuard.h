// TVelmora2::TDrainGuard: what every drain keeps on its stack, and
// TCurrentGroupScope, behind CurrentGroup(). Private to the pool's source
// files; not installed.
#pragma once

#include <memory>
#include <utility>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/internal/SpareMarkers.h>

namespace velmora {

// Every drain sets one up on its stack, so that a handler may destroy the
// pool or replace itself: the destructor tells each drain in progress, which
// then returns without touching the pool again, and a handler that is running
// is kept alive by the drain that called it until it returns (KeepAlive).
struct TVelmora2::TDrainGuard {
    explicit TDrainGuard(TVelmora2& APool)
        : Pool(&APool), Outer(APool.FDrains), SpareMarkers(&APool.FShared.SpareMarkers) {
        APool.FDrains = this;
    }
    ~TDrainGuard() {
        if (Pool != nullptr) Pool->FDrains = Outer;
    }
    TDrainGuard(const TDrainGuard&) = delete;
    TDrainGuard& operator=(const TDrainGuard&) = delete;

    // Called by the pool's destructor.
    void PoolDestroyed() noexcept {
        if (AutoFree != nullptr) FreeInHand = Pool->*AutoFree;
        Pool->KeepRunningHandler(*this);
        Pool = nullptr;
        SpareMarkers = nullptr;
    }

    TVelmora2* Pool;                      // null once the pool is destroyed
    TDrainGuard* Outer;                   // the drain this one runs inside, or null
    bool TVelmora2::*AutoFree = nullptr;  // the AutoFree flag of the object in the handler's hands
    bool FreeInHand = true;               // that flag as it was when the pool was destroyed
    TMarkerStock* SpareMarkers;           // the pool's, null once it is destroyed
    const void* HandlerInHand = nullptr;  // the handler this drain is calling now, if any
    // That handler, once the pool let go of it while it ran.
    std::shared_ptr<const void> KeepAlive;
};

// While a handler holds an object of a grouped item: CurrentGroup() names
// it. Put back afterwards, unless the handler destroyed the pool.
class TVelmora2::TCurrentGroupScope {
public:
    TCurrentGroupScope(TDrainGuard& Guard, TWorkGroup* Group) noexcept
        : FGuard(Guard), FOuter(std::exchange(Guard.Pool->FCurrentGroup, Group)) {}
    ~TCurrentGroupScope() {
        if (FGuard.Pool != nullptr) FGuard.Pool->FCurrentGroup = FOuter;
    }
    TCurrentGroupScope(const TCurrentGroupScope&) = delete;
    TCurrentGroupScope& operator=(const TCurrentGroupScope&) = delete;

private:
    const TDrainGuard& FGuard;
    TWorkGroup* const FOuter;
};

}  // namespace velmora
