/*
 * Gives the ledger its locked operations and the run's abort path. Register appends a record and
 * returns its index as the object's id. Freed stamps that record with the thread, the owner's call
 * and the counters at destruction, and Snapshot and Size read under the same mutex. Reset must run
 * on the owner's thread at the start of each input, since the caller becomes the owner.
 */
#include "Tracked.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace velmora::fuzz {

TLedger Ledger;

void Fail(const char* Format, ...) {
    std::va_list Args;
    va_start(Args, Format);
    std::fputs("pool fuzz: the pool broke its contract: ", stderr);
    std::vfprintf(stderr, Format, Args);
    std::fputc('\n', stderr);
    va_end(Args);
    std::abort();
}

void TLedger::Reset() {
    const std::lock_guard Lock(FMutex);
    FRecords.clear();
    FOwner = std::this_thread::get_id();
    FCall = TOwnerCall::Other;
    FCallInProgress = 0;
    FCallSerial = 0;
    FWatcher = nullptr;
    FWatcherContext = nullptr;
    Run = 0;
    ClearsDone = 0;
    ErrorEpoch = 0;
}

std::uint32_t TLedger::Register(TKind Kind, std::uint32_t Item, std::int32_t Group) {
    const std::lock_guard Lock(FMutex);
    const auto Id = static_cast<std::uint32_t>(FRecords.size());
    TRecord& Record = FRecords.emplace_back();
    Record.Kind = Kind;
    // Work items and tasks name themselves: a Work registered as record 4 gets Item 4 whatever
    // Item was passed.
    Record.Item = Kind == TKind::Work || Kind == TKind::Task ? Id : Item;
    Record.Group = Group;
    return Id;
}

void TLedger::Freed(std::uint32_t Id) {
    // Read before the lock: the owner's notes are the owner's thread's own.
    const bool Owner = OnOwner();
    const TOwnerCall Call = Owner ? FCall : TOwnerCall::Other;
    const std::uint64_t Serial = Owner ? FCallInProgress : 0;
    {
        const std::lock_guard Lock(FMutex);
        TRecord& Record = FRecords[Id];
        // Frees only counts up, so a second destruction reaches 2 and aborts.
        if (++Record.Frees != 1) Fail("object %u (kind %d) freed twice", Id, static_cast<int>(Record.Kind));
        Record.FreedOnOwner = Owner;
        Record.FreedDuring = Call;
        Record.FreedInCall = Serial;
        Record.FreedInRun = Run.load();
        Record.ClearsBeforeFree = ClearsDone.load();
    }
    // Called after the lock is released, so the watcher may use With or Snapshot without
    // deadlocking on FMutex.
    if (Owner && FWatcher != nullptr) FWatcher(FWatcherContext, Id);
}

std::vector<TRecord> TLedger::Snapshot() const {
    const std::lock_guard Lock(FMutex);
    // Returns a copy, so the checker reads the records without holding the lock.
    return FRecords;
}

std::size_t TLedger::Size() const {
    const std::lock_guard Lock(FMutex);
    return FRecords.size();
}

}  // namespace velmora::fuzz
