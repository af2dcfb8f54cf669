// TWorkEntry and TMessageEntry: the one seam between the pool's core and the
// layers built on it (work groups, typed tasks). Besides plain work items and
// plain messages, the core queues these two kinds of object and knows them
// only through what is declared here; it never asks which layer made one.
//
// TWorkEntry: an entry of the work queue. It either carries a plain work item
// (the worker hands the item to the worker callback, as if it had come
// alone), or runs itself (Run, in place of the worker callback). Its scope
// (internal/WorkScope.h; a work group is one), when it has one, gives it a
// stop flag, and names where its results, errors, messages and follow-up
// work belong. The worker queues the entry itself into the result queue as
// the item's report, in place of its progress marker and in the same locked
// step as the item's error and result. The entry then settles, exactly once,
// on the owner's thread, with how the item ended (TSettled, GroupCounts.h):
// first the entry's own Settle (for a task, its continuation), then its item
// in its scope. Or it is abandoned: destroyed without Settle, when its pool
// is being destroyed, or its scope takes no more settlements (a work group
// whose handle is gone). A table of two entry points, not virtual
// functions, so that the layers keep their own virtual functions:
//
//   Run     on a worker, for an entry that carries no item; must not throw
//   Settle  on the owner's thread; null when the entry only settles in its
//           scope. When set, it runs the application's code, so the pool
//           calls it inside a drain only: an entry that settles outside one
//           (removed from the work queue, its report cleared or lost) waits
//           on the pool's list of due entries for the end of the next
//           outermost drain.
//
// Which cause settles an entry as what: the table in GroupCounts.h.
//
// TMessageEntry: an entry of the message queue, sent by a worker while it
// runs an entry with a scope (it names the scope by id: a message may
// outlive its scope), or a note that delivers itself (a task's progress). The
// message drain hands its message to the message handler with the scope's
// group as CurrentGroup(), or calls Deliver, or drops it once the scope's
// output is no longer wanted.
//
// Memory: entries are made and settled on the owner's thread, so their
// memory is kept for reuse there (internal/EntryMemory.h): after warm-up,
// queuing an entry allocates nothing.
//
// Ownership: the pool owns an entry from the moment it is queued and always
// frees it itself; an entry owns the item it carries. Only the layers of this
// library derive from these classes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <velmora/platform/Object.h>
#include <velmora/pool/GroupCounts.h>

namespace velmora {

class TVelmoraThread;
class TWorkScope;

// What the pool tells an entry, or a note, that it calls on the owner's
// thread inside a drain.
class TOwnerCall {
public:
    // False once the pool was destroyed by what this call ran so far: the
    // entry must then touch nothing of the pool and hand nothing more out.
    bool PoolAlive() const noexcept { return *FAlive; }

private:
    friend class TVelmora2;
    explicit TOwnerCall(const bool& Alive) noexcept : FAlive(&Alive) {}
    const bool* FAlive;
};

class TWorkEntry : public TObject {
public:
    struct TTable {
        TSettled (*Run)(TWorkEntry& Entry, TVelmoraThread& Worker) noexcept;
        void (*Settle)(TWorkEntry& Entry, TSettled How, const TOwnerCall& Call);
    };

    // An entry that carries Item (not null; owned from now on) into Scope.
    TWorkEntry(TObject* Item, TWorkScope* Scope) noexcept : FItem(Item), FScope(Scope), FTable(&CarryTable) {}
    // Frees the item it still carries.
    ~TWorkEntry() override { delete FItem; }
    TWorkEntry(const TWorkEntry&) = delete;
    TWorkEntry& operator=(const TWorkEntry&) = delete;

    // Memory kept for reuse on the owner's thread (internal/EntryMemory.h).
    static void* operator new(std::size_t Size);
    static void operator delete(void* Memory, std::size_t Size) noexcept;
    // An over-aligned entry is not kept for reuse.
    static void* operator new(std::size_t Size, std::align_val_t Alignment);
    static void operator delete(void* Memory, std::size_t Size, std::align_val_t Alignment) noexcept;

    TWorkScope* Scope() const noexcept { return FScope; }
    // Sets the scope; by the layer that queues the entry, before it is
    // queued (the pool sets it for follow-up work).
    void SetScope(TWorkScope* Scope) noexcept { FScope = Scope; }
    // The item it carries (null for an entry that runs itself, and once a
    // worker took it out), given back: the entry then carries none.
    TObject* ReleaseItem() noexcept { return std::exchange(FItem, nullptr); }
    const TObject* Item() const noexcept { return FItem; }

    bool RunsItself() const noexcept { return FTable->Run != nullptr; }

    // Stops this entry alone, as a stop of its scope would: a worker that
    // takes it from now on leaves it unrun, TVelmoraThread::Cancelled()
    // reads true while it runs, and it settles as cancelled. The caller
    // must know the entry is still alive (not yet settled); thread-safe.
    void RequestStop() noexcept { FStopped.store(true, std::memory_order_relaxed); }
    // Stopped, alone or with its scope. Relaxed, as the scope's flag is:
    // a worker that reads it late runs the entry to its end, which then
    // settles as cancelled anyway.
    bool StopRequested() const noexcept;

protected:
    // An entry that runs itself and settles with Table.
    explicit TWorkEntry(const TTable& Table) noexcept : FTable(&Table) {}

private:
    friend class TVelmora2;
    friend class TVelmoraThread;
    friend struct TEntryLink;

    static constexpr TTable CarryTable{nullptr, nullptr};

    TObject* FItem = nullptr;
    TWorkScope* FScope = nullptr;
    const TTable* const FTable;

    // The report, written by the worker before it queues the entry, read by
    // the owner after taking it (the queue's lock orders the two).
    TSettled FOutcome = TSettled::Done;  // how the item ended; the cause, once settling is due
    std::uint8_t FPartsFollowing = 0;    // the item's error and result, queued right behind
    bool FCountsForPool = false;         // stands for a progress marker (ReportProgress on)
    std::atomic<bool> FStopped{false};   // RequestStop
    // The one list the entry is on, if any: the lost-report hand-over
    // (internal/LostReports.h), then the owner's list of due entries.
    TWorkEntry* FNext = nullptr;
};

class TMessageEntry : public TObject {
public:
    struct TTable {
        void (*Deliver)(TMessageEntry& Entry, const TOwnerCall& Call);
    };

    // Carries Message (not null; owned from now on) for the message handler,
    // as a message of the scope ScopeId.
    TMessageEntry(std::uint64_t ScopeId, TObject* Message) noexcept
        : FScopeId(ScopeId), FMessage(Message), FTable(&CarryTable) {}
    ~TMessageEntry() override { delete FMessage; }
    TMessageEntry(const TMessageEntry&) = delete;
    TMessageEntry& operator=(const TMessageEntry&) = delete;

    // The message it carries, given back (the caller owns it then).
    TObject* ReleaseMessage() noexcept { return std::exchange(FMessage, nullptr); }

protected:
    // A note that delivers itself with Table; the pool sets its scope when
    // it is sent.
    explicit TMessageEntry(const TTable& Table) noexcept : FTable(&Table) {}

private:
    friend class TVelmora2;
    friend class TVelmoraThread;

    static constexpr TTable CarryTable{nullptr};

    std::uint64_t FScopeId = 0;  // 0: none
    TObject* FMessage = nullptr;
    const TTable* const FTable;
};

}  // namespace velmora
