// The objects the fuzz target hands to the pool, and the ledger that follows
// each of them from its construction to its one destruction.
//
// Every work item, result and message the target makes is a TTracked with
// an id, its index in the ledger. The ledger keeps, per object, what the
// workers saw of it (ran, threw, Cancelled() at the end of its callback)
// and when and where it was freed: on a worker, or on the owner's thread
// during which of the owner's calls (TOwnerCall, with the call's serial
// number). A second destruction fails at once; an object never freed is
// found by the check at the end of each input.
//
// Lock: the ledger's mutex guards every record; workers and owner both
// write. The owner's own notes (the call in progress, the run and clear
// counters) are written on the owner's thread only; workers read the two
// counters, which are atomics, to stamp what they record.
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

enum class TKind : std::uint8_t { Work, Result, Message };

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
    std::uint32_t Item = 0;   // a result's or message's item; a work item's own id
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
    // serial number, and ends with EndCall.
    std::uint64_t BeginCall(TOwnerCall Call) {
        FCall = Call;
        return ++FCallSerial;
    }
    void EndCall() { FCall = TOwnerCall::Other; }
    bool OnOwner() const { return std::this_thread::get_id() == FOwner; }

    std::atomic<std::uint32_t> Run{0};         // the run now, 0 when stopped
    std::atomic<std::uint32_t> ClearsDone{0};  // Clear calls finished so far
    std::atomic<std::uint32_t> ErrorEpoch{0};  // raised after each change of the error handler

private:
    mutable std::mutex FMutex;
    std::vector<TRecord> FRecords;  // guarded by FMutex
    std::thread::id FOwner;
    TOwnerCall FCall = TOwnerCall::Other;  // the owner's thread only
    std::uint64_t FCallSerial = 0;         // the owner's thread only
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
