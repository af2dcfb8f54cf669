// The envelopes that carry a work group, or a task, through the pool's
// queues.
//
// TWorkEnvelope: a work item added through a group (or queued as follow-up
// work of such an item), and every task (velmora/pool/TaskItem.h), grouped
// or not, travels through the work queue in one. The worker that takes it
// hands an item inside to the worker callback, as if it had come alone, or
// runs a task, and then queues the envelope itself into the result queue as
// the item's report, in place of its progress marker, in the same locked
// step as the item's error and result. So the group goes with everything the
// item reports, the owner's drain knows how many objects behind the report
// are the item's, and a task comes back to the owner with what it made.
//
// TMessageEnvelope: a message sent by the worker callback of a grouped item,
// or a task's note (TTaskNote). It names the group by its id (0 for none),
// not by its state: a message may outlive the item (and the group) it came
// from.
//
// Both are the pool's own: created and read inside the library only, so a
// type is told by the address of its type_info. An envelope removed by Clear
// or the pool's destructor frees what it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include <velmora/platform/Object.h>
#include <velmora/pool/internal/EnvelopeBlocks.h>
#include <velmora/pool/internal/GroupState.h>

namespace velmora {

class TWorkEnvelope final : public TObject {
public:
    TWorkEnvelope(TGroupState* AGroup, TObject* AItem, bool AIsTask) noexcept
        : Group(AGroup), Item(AItem), IsTask(AIsTask) {}
    ~TWorkEnvelope() override { delete Item; }
    TWorkEnvelope(const TWorkEnvelope&) = delete;
    TWorkEnvelope& operator=(const TWorkEnvelope&) = delete;

    static bool Is(const TObject& Obj) noexcept { return &typeid(Obj) == &typeid(TWorkEnvelope); }

    // One per grouped item: carved from blocks (internal/EnvelopeBlocks.h).
    static void* operator new(std::size_t Size) { return TEnvelopeBlocks::Allocate(Size); }
    static void operator delete(void* Memory) noexcept { TEnvelopeBlocks::Free(Memory); }

    TGroupState* const Group;  // null for a task of no group
    // In the work queue: the item. Null once a worker took it out; a task
    // (a TTaskItem) stays in, and comes back with the report.
    TObject* Item;
    const bool IsTask;

    // Set by the worker before it queues the envelope as the item's report.
    TSettled Outcome = TSettled::Done;
    std::uint8_t PartsFollowing = 0;  // the item's error and result, queued right behind
    bool CountsForPool = false;       // stands for a progress marker (ReportProgress on)
    // Links the reports that could not be queued for want of memory
    // (TLostGroupReports), and, on the owner's side, the removed tasks
    // whose settling is due (TVelmora2's list).
    TWorkEnvelope* NextLost = nullptr;
};

class TMessageEnvelope final : public TObject {
public:
    TMessageEnvelope(std::uint64_t AGroupId, TObject* AMessage, bool AIsTaskNote) noexcept
        : GroupId(AGroupId), Message(AMessage), IsTaskNote(AIsTaskNote) {}
    ~TMessageEnvelope() override { delete Message; }
    TMessageEnvelope(const TMessageEnvelope&) = delete;
    TMessageEnvelope& operator=(const TMessageEnvelope&) = delete;

    static bool Is(const TObject& Obj) noexcept { return &typeid(Obj) == &typeid(TMessageEnvelope); }

    const std::uint64_t GroupId;  // 0: none
    TObject* Message;
    const bool IsTaskNote;  // Message is a TTaskNote
};

// Reports of grouped items that could not be queued for want of memory: the
// worker pushes the envelope here (no allocation), and the owner's next
// result drain takes them all and settles their items. A lock-free stack
// with one consumer that takes everything at once, so there is no ABA.
class TLostGroupReports {
public:
    TLostGroupReports() = default;
    TLostGroupReports(const TLostGroupReports&) = delete;
    TLostGroupReports& operator=(const TLostGroupReports&) = delete;
    // What is left when the pool goes: freed, items included.
    ~TLostGroupReports() {
        for (TWorkEnvelope* Report = TakeAll(); Report != nullptr;)
            delete std::exchange(Report, Report->NextLost);
    }

    void Push(TWorkEnvelope* Report) noexcept {
        Report->NextLost = FHead.load(std::memory_order_relaxed);
        while (!FHead.compare_exchange_weak(Report->NextLost, Report, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        }
    }
    // Owner's thread: the reports pushed so far, linked through NextLost, or
    // null. One relaxed load when there are none.
    TWorkEnvelope* TakeAll() noexcept {
        if (FHead.load(std::memory_order_relaxed) == nullptr) return nullptr;
        return FHead.exchange(nullptr, std::memory_order_acquire);
    }

private:
    std::atomic<TWorkEnvelope*> FHead{nullptr};
};

}  // namespace velmora
