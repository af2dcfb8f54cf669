#include <velmora/pool/internal/ScopeRegistry.h>

#include <utility>

namespace velmora {

void TScopeRegistry::Keep(std::shared_ptr<TWorkScope> Scope) {
    const std::uint64_t Id = Scope->Id;
    FScopes.emplace(Id, std::move(Scope));
}

TWorkScope* TScopeRegistry::Find(std::uint64_t Id) const noexcept {
    const auto Found = FScopes.find(Id);
    return Found != FScopes.end() ? Found->second.get() : nullptr;
}

void TScopeRegistry::Touched(TWorkScope& Scope) noexcept {
    if (Scope.HasCallbacks()) {
        if (!Scope.FDue) {
            Scope.FDue = true;
            Scope.FNextDue = FDue;
            FDue = &Scope;
        }
        return;  // a scope with callbacks is in use
    }
    Release(Scope);
}

void TScopeRegistry::Release(TWorkScope& Scope) noexcept {
    if (Scope.FPins == 0 && !Scope.FDue && !Scope.InUse()) Forget(Scope);
}

void TScopeRegistry::Unlist(TWorkScope& Scope) noexcept {
    for (TWorkScope** Link = &FDue; *Link != nullptr; Link = &(*Link)->FNextDue) {
        if (*Link != &Scope) continue;
        *Link = std::exchange(Scope.FNextDue, nullptr);
        Scope.FDue = false;
        return;
    }
}

void TScopeRegistry::Forget(TWorkScope& Scope) noexcept {
    // The map's reference may be the last: Scope may go here.
    FScopes.erase(Scope.Id);
}

bool TScopeRegistry::RunDue(const TOwnerCall& Call) {
    while (FDue != nullptr) {
        TWorkScope& Due = *std::exchange(FDue, FDue->FNextDue);
        Due.FDue = false;
        Due.FNextDue = nullptr;
        // A callback may let the scope go, or destroy the pool.
        const std::shared_ptr<TWorkScope> Keep = Due.shared_from_this();
        if (!Due.RunCallbacks(Call)) return false;
        Release(Due);
    }
    return true;
}

void TScopeRegistry::PoolGone() noexcept {
    while (FDue != nullptr) {
        TWorkScope& Due = *std::exchange(FDue, FDue->FNextDue);
        Due.FDue = false;
        Due.FNextDue = nullptr;
    }
    for (auto& [Id, Scope] : FScopes) Scope->PoolGone();
}

}  // namespace velmora
