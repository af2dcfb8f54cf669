/*
 * Each call of the group handle is forwarded to the shared TGroupState, with the caller's name
 * passed along where the state takes one.
 */
#include <velmora/pool/WorkGroup.h>

#include <velmora/pool/internal/GroupState.h>

namespace velmora {

// The group's state does the work (internal/GroupState.h).

TWorkGroup::TWorkGroup(TVelmora2& Pool) : FState(TGroupState::Open(Pool, *this)) {}

TWorkGroup::~TWorkGroup() { FState->Close(); }

bool TWorkGroup::AddWork(TObject* Data) { return FState->AddItem(Data, "TWorkGroup::AddWork"); }

bool TWorkGroup::AddWork(std::unique_ptr<TObject> Data) {
    // The unique_ptr keeps Data until the add succeeds, so a refusal (false) or a throw frees it
    // here. It lets go only once the pool holds the item.
    if (!AddWork(Data.get())) return false;
    static_cast<void>(Data.release());  // queued: the pool's now
    return true;
}

bool TWorkGroup::AddTask(std::unique_ptr<TTaskItem> Task) {
    // AddEntry gets the local pointer by reference, so whatever it leaves in Entry is freed when
    // this returns.
    std::unique_ptr<TWorkEntry> Entry(std::move(Task));
    return FState->AddEntry(Entry, "TWorkGroup::AddTask");
}

std::int32_t TWorkGroup::Cancel() { return FState->Cancel(); }

bool TWorkGroup::WaitUntilFinished(std::chrono::nanoseconds Timeout) {
    return FState->WaitUntilFinished(Timeout);
}

TGroupCounts TWorkGroup::Counts() const { return FState->Counts("TWorkGroup::Counts"); }
bool TWorkGroup::Finished() const { return FState->Finished("TWorkGroup::Finished"); }
bool TWorkGroup::Cancelled() const { return FState->Cancelled("TWorkGroup::Cancelled"); }
TVelmora2* TWorkGroup::Pool() const noexcept { return FState->Pool(); }

}  // namespace velmora
