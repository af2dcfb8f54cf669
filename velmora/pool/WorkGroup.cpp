#include <velmora/pool/WorkGroup.h>

#include <stdexcept>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/internal/GroupState.h>

namespace velmora {

// The pool does the work (PoolGroups.cpp); the group checks that its pool is
// still there.

TWorkGroup::TWorkGroup(TVelmora2& Pool) : FState(Pool.OpenGroup(*this)) {}

TWorkGroup::~TWorkGroup() {
    if (TVelmora2* Pool = FState->Pool) Pool->CloseGroup(*FState);
}

bool TWorkGroup::AddWork(TObject* Data) {
    TVelmora2* Pool = FState->Pool;
    if (Pool == nullptr) throw std::logic_error("TWorkGroup::AddWork: the group's pool is gone");
    return Pool->AddEnveloped(FState.get(), Data, false);
}

bool TWorkGroup::AddTask(std::unique_ptr<TTaskItem> Task) {
    TVelmora2* Pool = FState->Pool;
    if (Pool == nullptr) throw std::logic_error("TWorkGroup::AddTask: the group's pool is gone");
    if (!Pool->AddEnveloped(FState.get(), Task.get(), true)) return false;
    static_cast<void>(Task.release());  // queued: the pool's now
    return true;
}

bool TWorkGroup::AddWork(std::unique_ptr<TObject> Data) {
    if (!AddWork(Data.get())) return false;
    static_cast<void>(Data.release());  // queued: the pool's now
    return true;
}

std::int32_t TWorkGroup::Cancel() {
    TVelmora2* Pool = FState->Pool;
    return Pool != nullptr ? Pool->CancelGroup(*FState) : 0;
}

bool TWorkGroup::WaitUntilFinished(std::chrono::nanoseconds Timeout) {
    TVelmora2* Pool = FState->Pool;
    if (Pool == nullptr) return FState->Finished();
    Pool->RequireOwnerThread("TWorkGroup::WaitUntilFinished");
    if (Timeout < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TWorkGroup::WaitUntilFinished: Timeout is negative");
    // A handler may destroy this group, or the pool: the state tells.
    const std::shared_ptr<TGroupState> State = FState;
    const auto GiveUp = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (!Pool->DrainBoth() || State->Handle == nullptr) return false;
        if (State->Finished()) return true;
        const auto Left = GiveUp - std::chrono::steady_clock::now();
        if (Left <= std::chrono::nanoseconds::zero()) return false;
        Pool->WaitForIncoming(std::chrono::duration_cast<std::chrono::nanoseconds>(Left));
    }
}

TGroupCounts TWorkGroup::Counts() const { return FState->Counts(); }
bool TWorkGroup::Finished() const { return FState->Finished(); }
bool TWorkGroup::Cancelled() const { return FState->IsCancelRequested(); }
TVelmora2* TWorkGroup::Pool() const noexcept { return FState->Pool; }

}  // namespace velmora
