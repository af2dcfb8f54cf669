// TLostReports: the one hand-over of a report that a worker could not queue
// for want of memory.
//
// The item still settles: a worker whose report (its marker or entry, its
// error and its result) could not be queued hands the loss to the owner here,
// which needs no memory, and the owner's next result drain (or Clear) takes
// every loss over: the work count drops by the items whose reports stood for
// a marker, and each entry settles (as failed for an entry that carried an
// item, whose result is lost; as it ran for an entry that ran itself, which
// holds what it made).
//
// The protocol: a worker pushes the entry, if the item had one, before it
// counts the loss; the owner takes the count over before the list. So an
// owner who has taken a count over finds, in the same take, every entry
// pushed before it, and WorkLeft() never reaches zero while an entry whose
// loss it counted is still out in its scope (models/group-cancel.pml rejects
// the other order). The list is a lock-free stack with one consumer that
// takes everything at once, so there is no ABA; the entries are linked
// through TWorkEntry's one list link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <velmora/pool/WorkEntry.h>
#include <velmora/pool/internal/EntryList.h>

namespace velmora {

class TLostReports {
public:
    TLostReports() = default;
    TLostReports(const TLostReports&) = delete;
    TLostReports& operator=(const TLostReports&) = delete;
    // What is left when the pool goes is abandoned: freed, items included.
    ~TLostReports() {
        for (TWorkEntry* Entry = TakeAll().Entries; Entry != nullptr;)
            delete std::exchange(Entry, Next(*Entry));
    }

    // Worker's side; thread-safe, never allocates. Entry (null for a plain
    // item) goes to the owner; CountsForPool: the report stood for a marker.
    void Lost(TWorkEntry* Entry, bool CountsForPool) noexcept {
        if (Entry != nullptr) {
            Link(*Entry) = FEntries.load(std::memory_order_relaxed);
            while (!FEntries.compare_exchange_weak(Link(*Entry), Entry, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            }
        }
        if (CountsForPool) FMarkers.fetch_add(1);
    }

    // Owner's side: everything lost so far. One relaxed load each when
    // nothing was.
    struct TTaken {
        std::uint64_t Markers = 0;      // reports that stood for a marker
        TWorkEntry* Entries = nullptr;  // linked through the entries' list link
    };
    TTaken TakeAll() noexcept {
        TTaken Taken;
        // The count first: see the protocol above.
        if (FMarkers.load(std::memory_order_relaxed) != 0)
            Taken.Markers = static_cast<std::uint64_t>(FMarkers.exchange(0));
        if (FEntries.load(std::memory_order_relaxed) != nullptr)
            Taken.Entries = FEntries.exchange(nullptr, std::memory_order_acquire);
        return Taken;
    }

private:
    static TWorkEntry*& Link(TWorkEntry& Entry) noexcept { return TEntryLink::Next(Entry); }
    static TWorkEntry* Next(TWorkEntry& Entry) noexcept { return TEntryLink::Next(Entry); }

    std::atomic<std::int64_t> FMarkers{0};
    std::atomic<TWorkEntry*> FEntries{nullptr};
};

}  // namespace velmora
