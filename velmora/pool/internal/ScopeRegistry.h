// TScopeRegistry: the scopes of one pool (internal/WorkScope.h), on the
// owner's side.
//
// It keeps each scope, by id, while the scope is in use (its layer says:
// a work group while its handle lives or items of it are out) or pinned (the
// parts of a report of it are being handed out), so that the entries out,
// which point at their scope without owning it, never outlive it, and a
// message finds its scope by id as long as it matters. It also keeps the
// list of scopes whose callbacks are due, which the end of the outermost
// drain runs.
//
// Owner's thread only. Owned by the pool, and destroyed after its workers
// have stopped: a worker reads the stop flag of the scope of the entry it
// runs.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {

class TScopeRegistry {
public:
    TScopeRegistry() = default;
    TScopeRegistry(const TScopeRegistry&) = delete;
    TScopeRegistry& operator=(const TScopeRegistry&) = delete;

    // An id for a new scope: never 0, never used before in this pool.
    std::uint64_t NewId() noexcept { return ++FLastId; }
    // Keeps Scope while it is in use. Throws std::bad_alloc (nothing kept).
    void Keep(std::shared_ptr<TWorkScope> Scope);
    // The scope with this id, if it is still kept; else null.
    TWorkScope* Find(std::uint64_t Id) const noexcept;

    // Something of Scope changed: its callbacks are due at the end of the
    // outermost drain, if it has any, and it is let go once nothing needs
    // it. The caller must not use Scope afterwards unless it holds it.
    void Touched(TWorkScope& Scope) noexcept;
    // Lets Scope go if nothing needs it any more (not in use, not pinned,
    // not due). The same caveat.
    void Release(TWorkScope& Scope) noexcept;
    // Scope has no callbacks any more (its handle is going): off the list
    // of scopes due. Then Touched, once the caller is done with it.
    void Unlist(TWorkScope& Scope) noexcept;
    // While the parts of a report of Scope are handed out.
    void Pin(TWorkScope& Scope) noexcept { ++Scope.FPins; }
    void Unpin(TWorkScope& Scope) noexcept {
        --Scope.FPins;
        Release(Scope);
    }

    bool AnyDue() const noexcept { return FDue != nullptr; }
    // At the end of the outermost drain: the callbacks of every scope due,
    // each kept alive while they run. False when one destroyed the pool.
    // If one throws, the exception passes on; the scopes not reached stay
    // due.
    bool RunDue(const TOwnerCall& Call);

    // The pool is being destroyed: every scope settles what is out, and no
    // callback runs any more. The scopes stay kept until the registry goes.
    void PoolGone() noexcept;

private:
    void Forget(TWorkScope& Scope) noexcept;

    std::unordered_map<std::uint64_t, std::shared_ptr<TWorkScope>> FScopes;
    std::uint64_t FLastId = 0;
    TWorkScope* FDue = nullptr;  // linked through FNextDue
};

}  // namespace velmora
