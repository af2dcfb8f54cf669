// The envelopes that carry a work group through the pool's queues.
//
// TGroupedWork: a work item added through a group (or queued as follow-up
// work of such an item) travels through the work queue in one. The worker
// that takes it hands the item inside to the worker callback, as if it had
// come alone, and then queues the envelope itself into the result queue as
// the item's report, in place of its progress marker, in the same locked step
// as the item's error and result. So the group goes with everything the
// item reports, and the owner's drain knows how many objects behind the
// report are the item's.
//
// TGroupedMessage: a message sent by the worker callback of a grouped item.
// It names the group by its id, not by its state: a message may outlive the
// item (and the group) it came from.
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

class TGroupedWork final : public TObject {
public:
    TGroupedWork(TGroupState& AGroup, TObject* AItem) noexcept : Group(&AGroup), Item(AItem) {}
    ~TGroupedWork() override { delete Item; }
    TGroupedWork(const TGroupedWork&) = delete;
    TGroupedWork& operator=(const TGroupedWork&) = delete;

    static bool Is(const TObject& Obj) noexcept { return &typeid(Obj) == &typeid(TGroupedWork); }

    // One per grouped item: carved from blocks (internal/EnvelopeBlocks.h).
    static void* operator new(std::size_t Size) { return TEnvelopeBlocks::Allocate(Size); }
    static void operator delete(void* Memory) noexcept { TEnvelopeBlocks::Free(Memory); }

    TGroupState* const Group;
    // In the work queue: the item. Null once a worker took it out.
    TObject* Item;

    // Set by the worker before it queues the envelope as the item's report.
    TSettled Outcome = TSettled::Done;
    std::uint8_t PartsFollowing = 0;  // the item's error and result, queued right behind
    bool CountsForPool = false;       // stands for a progress marker (ReportProgress on)
    // Links the reports that could not be queued for want of memory
    // (TLostGroupReports).
    TGroupedWork* NextLost = nullptr;
};

class TGroupedMessage final : public TObject {
public:
    TGroupedMessage(std::uint64_t AGroupId, TObject* AMessage) noexcept
        : GroupId(AGroupId), Message(AMessage) {}
    ~TGroupedMessage() override { delete Message; }
    TGroupedMessage(const TGroupedMessage&) = delete;
    TGroupedMessage& operator=(const TGroupedMessage&) = delete;

    static bool Is(const TObject& Obj) noexcept { return &typeid(Obj) == &typeid(TGroupedMessage); }

    const std::uint64_t GroupId;
    TObject* Message;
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
        for (TGroupedWork* Report = TakeAll(); Report != nullptr;)
            delete std::exchange(Report, Report->NextLost);
    }

    void Push(TGroupedWork* Report) noexcept {
        Report->NextLost = FHead.load(std::memory_order_relaxed);
        while (!FHead.compare_exchange_weak(Report->NextLost, Report, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        }
    }
    // Owner's thread: the reports pushed so far, linked through NextLost, or
    // null. One relaxed load when there are none.
    TGroupedWork* TakeAll() noexcept {
        if (FHead.load(std::memory_order_relaxed) == nullptr) return nullptr;
        return FHead.exchange(nullptr, std::memory_order_acquire);
    }

private:
    std::atomic<TGroupedWork*> FHead{nullptr};
};

}  // namespace velmora
