// TDrainGuard: what every drain keeps on its stack, and TCurrentScope,
// behind TVelmora2::CurrentGroup(). Private to the pool's source files; not
// installed.
//
// Every drain sets a guard up and links it into the pool's list of drains in
// progress, so that a handler may destroy the pool or replace itself: the
// pool's destructor tells each guard (PoolDestroyed), and the drain then
// returns without touching the pool again; a handler that is running is kept
// alive by its guard until it returns (KeepAlive). A drain also begins with
// no current scope, whatever the drain it runs inside was handing out, and
// puts the outer one back when it ends. Owner's thread only.
#pragma once

#include <memory>
#include <utility>

#include <velmora/pool/internal/ScopeRegistry.h>
#include <velmora/pool/internal/SpareMarkers.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {

class TDrainGuard {
public:
    // Head: the pool's innermost drain; Current: the pool's current scope.
    TDrainGuard(TDrainGuard*& Head, TWorkScope*& Current, TMarkerStock& Spares) noexcept
        : Outer(Head),
          SpareMarkers(&Spares),
          FHead(Head),
          FCurrent(Current),
          FOuterScope(std::exchange(Current, nullptr)) {
        Head = this;
    }
    ~TDrainGuard() {
        if (!PoolAlive) return;
        FHead = Outer;
        FCurrent = FOuterScope;
    }
    TDrainGuard(const TDrainGuard&) = delete;
    TDrainGuard& operator=(const TDrainGuard&) = delete;

    // Called by the pool's destructor, which keeps the handler in hand
    // alive first.
    void PoolDestroyed() noexcept {
        if (AutoFree != nullptr) FreeInHand = *AutoFree;
        PoolAlive = false;
        SpareMarkers = nullptr;
    }

    bool PoolAlive = true;                // false once the pool is destroyed
    TDrainGuard* const Outer;             // the drain this one runs inside, or null
    const bool* AutoFree = nullptr;       // the AutoFree flag of the object in the handler's hands
    bool FreeInHand = true;               // that flag as it was when the pool was destroyed
    TMarkerStock* SpareMarkers;           // the pool's, null once it is destroyed
    const void* HandlerInHand = nullptr;  // the handler this drain is calling now, if any
    // That handler, once the pool let go of it while it ran.
    std::shared_ptr<const void> KeepAlive;

private:
    TDrainGuard*& FHead;
    TWorkScope*& FCurrent;
    TWorkScope* const FOuterScope;
};

// While a handler holds an object of a scope, or an entry of it settles:
// CurrentGroup() names the scope's group, and the scope is pinned, so that
// it outlives whatever the handler does to its handle. Put back afterwards,
// unless the pool was destroyed meanwhile (and its registry with it).
class TCurrentScope {
public:
    TCurrentScope(const TDrainGuard& Guard, TWorkScope*& Current, TScopeRegistry& Scopes,
                  TWorkScope* Scope) noexcept
        : FGuard(Guard),
          FCurrent(Current),
          FScopes(Scopes),
          FScope(Scope),
          FOuter(std::exchange(Current, Scope)) {
        if (Scope != nullptr) Scopes.Pin(*Scope);
    }
    ~TCurrentScope() {
        if (!FGuard.PoolAlive) return;
        FCurrent = FOuter;
        if (FScope != nullptr) FScopes.Unpin(*FScope);
    }
    TCurrentScope(const TCurrentScope&) = delete;
    TCurrentScope& operator=(const TCurrentScope&) = delete;

private:
    const TDrainGuard& FGuard;
    TWorkScope*& FCurrent;
    TScopeRegistry& FScopes;
    TWorkScope* const FScope;
    TWorkScope* const FOuter;
};

}  // namespace velmora
