// The objects the fuzz target hands to the pool, and the ledger that follows
// each of them from its construction to its one destruction.
//
// Every work item, result and message the target makes is a TTracked with
// an id, its index in the ledger; so is every part of a typed task: its work
// callable holds the task's own record (kind Task), and its continuation, its
// value, its progress callback and a coroutine's frame each hold one that
// names the task (Tasks.h). The ledger keeps, per object, what the workers
// saw of it (ran, threw, Cancelled() at the end of its callback) and when and
// where it was freed: on a worker, or on the owner's thread during which of
// the owner's calls (TOwnerCall, with the call's serial number; calls nest,
// as when a continuation destroys a group inside a drain). A second
// destruction fails at once; an object never freed is found by the check at
// the end of each input. An object freed on the owner's thread is also shown
// to the owner's watcher (SetWatcher), which checks why it went.
//
// Lock: the ledger's mutex guards every record; workers and owner both
// write. The owner's own notes (the call in progress, the run and clear
// counters, the watcher) are written on the owner's thread only; workers
// read the counters, which are atomics, to stamp what they record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <velmora/platform/Object.h>

namespace velmora::fuzz {

// Ends the run with a message: libFuzzer keeps the input that got here.
[[noreturn]] void Fail(const char* Format, ...);

// Work, Result and Message are the plain objects; Task is a typed task's
// work callable, and the four after it the task's parts (TRecord::Item names
// the task).
enum class TKind : std::uint8_t { Work, Result, Message, Task, Then, Value, Sink, Frame };
inline bool IsTaskPart(TKind Kind) { return Kind > TKind::Task; }

// What the owner is doing when an object is freed on its thread.
enum class TOwnerCall : std::uint8_t {
    Other,
    Clear,
    CancelAll,
    Withdraw,
    GroupCancel,
    GroupDestroy,
    Drain,
    PoolDestroy,
};

struct TRecord {
    TKind Kind = TKind::Work;
    std::uint32_t Item = 0;   // a result's or message's item, a part's task; a work item's or task's own id
    std::int32_t Group = -1;  // a work item's group (the target's group number), or -1

    // A work item: queued (the owner's or the worker's AddWork said true).
    bool Added = false;
    bool Holds = false;  // its callback holds its worker until the owner lets it go (Holds.h)
    // Written by the worker that took the item and ran its callback.
    bool Ran = false;
    bool Threw = false;
    bool CancelledAtEnd = false;        // TVelmoraThread::Cancelled() as the callback ended
    bool TerminatedAtEnd = false;       // TVelmoraThread::Terminated() as the callback ended
    std::uint32_t TakenInRun = 0;       // the run (a Start that made workers) it ran in
    std::uint32_t ClearsBefore = 0;     // Clear calls finished when the callback began
    std::uint32_t ErrorEpochAtRun = 0;  // the error handler's epoch when the callback began

    // Freeing.
    std::uint32_t Frees = 0;
    bool FreedOnOwner = false;
    TOwnerCall FreedDuring = TOwnerCall::Other;
    std::uint64_t FreedInCall = 0;  // the serial of the owner's call
    std::uint32_t FreedInRun = 0;   // on a worker: the run
    std::uint32_t ClearsBeforeFree = 0;

    // Handed to the owner's handlers.
    bool Handed = false;

    // A task (kind Task). Work items' fields above hold for it too: Added
    // once Submit said true (a follow-up task's on its worker), Ran, Threw,
    // CancelledAtEnd (TTaskContext::Cancelled() as its work ended), ...
    std::uint32_t ProgressSent = 0;  // values its work reported, written before each is sent
    bool FollowUpRefused = false;    // TTaskContext::Submit said false for one of its follow-ups
};

class TLedger {
public:
    // At the start of an input: forgets everything; the calling thread is the
    // owner from now on.
    void Reset();

    std::uint32_t Register(TKind Kind, std::uint32_t Item, std::int32_t Group);
    void Freed(std::uint32_t Id);

    template <class TFn>
    void With(std::uint32_t Id, TFn Fn) {
        const std::lock_guard Lock(FMutex);
        Fn(FRecords[Id]);
    }
    std::vector<TRecord> Snapshot() const;
    std::size_t Size() const;

    // The owner's notes. A call begins with BeginCall, which gives it a
    // serial number, and ends with EndCall, which puts back the call it was
    // made in (Outer, what BeginCall returned).
    struct TCallInProgress {
        TOwnerCall Call = TOwnerCall::Other;
        std::uint64_t Serial = 0;
    };
    TCallInProgress BeginCall(TOwnerCall Call) {
        const TCallInProgress Outer{FCall, FCallInProgress};
        FCall = Call;
        FCallInProgress = ++FCallSerial;
        return Outer;
    }
    void EndCall(TCallInProgress Outer) {
        FCall = Outer.Call;
        FCallInProgress = Outer.Serial;
    }
    std::uint64_t CallSerial() const { return FCallInProgress; }
    bool OnOwner() const { return std::this_thread::get_id() == FOwner; }

    // Called with the id of every object freed on the owner's thread, after
    // the ledger noted it; null for none. Owner's thread only.
    using TWatcher = void (*)(void* Context, std::uint32_t Id);
    void SetWatcher(TWatcher Watcher, void* Context) {
        FWatcher = Watcher;
        FWatcherContext = Context;
    }

    std::atomic<std::uint32_t> Run{0};         // the run now, 0 when stopped
    std::atomic<std::uint32_t> ClearsDone{0};  // Clear calls finished so far
    std::atomic<std::uint32_t> ErrorEpoch{0};  // raised after each change of the error handler

private:
    mutable std::mutex FMutex;
    std::vector<TRecord> FRecords;  // guarded by FMutex
    std::thread::id FOwner;
    // The owner's thread only.
    TOwnerCall FCall = TOwnerCall::Other;
    std::uint64_t FCallInProgress = 0;  // the serial of FCall
    std::uint64_t FCallSerial = 0;      // the last serial given
    TWatcher FWatcher = nullptr;
    void* FWatcherContext = nullptr;
};

extern TLedger Ledger;

class TTracked : public TObject {
public:
    TTracked(TKind Kind, std::uint32_t Item, std::int32_t Group = -1)
        : Id(Ledger.Register(Kind, Item, Group)) {}
    ~TTracked() override { Ledger.Freed(Id); }
    TTracked(const TTracked&) = delete;
    TTracked& operator=(const TTracked&) = delete;
    TTracked(TTracked&&) = delete;
    TTracked& operator=(TTracked&&) = delete;

    const std::uint32_t Id;
};

// A work item: what its callback does is in Behaviour (see PoolFuzz.cpp).
class TWork final : public TTracked {
public:
    TWork(std::uint8_t ABehaviour, std::uint8_t ADepth, std::int32_t AGroup)
        : TTracked(TKind::Work, 0, AGroup), Behaviour(ABehaviour), Depth(ADepth), Group(AGroup) {}

    const std::uint8_t Behaviour;
    const std::uint8_t Depth;  // 0 for the owner's items, one more for each follow-up level
    const std::int32_t Group;
};

}  // namespace velmora::fuzz
