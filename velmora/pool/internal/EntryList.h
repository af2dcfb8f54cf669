// TEntryList: the owner's list of entries due to settle, oldest first.
//
// An entry whose Settle runs the application's code settles inside a drain
// only. One removed from the work queue, whose report was cleared from the
// result queue, or whose report was lost, reaches no drain by itself: it
// waits here, and the end of the next outermost drain settles it (within a
// bounded drain's budget; what is left stays due). Owner's thread only;
// linked through TWorkEntry's one list link, so it needs no memory. Owns
// what it holds: what is left when it goes is abandoned (freed).
#pragma once

#include <utility>

#include <velmora/pool/WorkEntry.h>

namespace velmora {

// The entries' one list link, for the lists of this folder.
struct TEntryLink {
    static TWorkEntry*& Next(TWorkEntry& Entry) noexcept { return Entry.FNext; }
};

class TEntryList {
public:
    TEntryList() = default;
    ~TEntryList() { Clear(); }
    TEntryList(const TEntryList&) = delete;
    TEntryList& operator=(const TEntryList&) = delete;

    bool Empty() const noexcept { return FHead == nullptr; }

    // Takes Entry over, at the end.
    void Append(TWorkEntry* Entry) noexcept {
        TEntryLink::Next(*Entry) = nullptr;
        *FEnd = Entry;
        FEnd = &TEntryLink::Next(*Entry);
    }
    // The oldest, unlinked (the caller owns it), or null.
    TWorkEntry* TakeFirst() noexcept {
        TWorkEntry* const First = FHead;
        if (First == nullptr) return nullptr;
        FHead = std::exchange(TEntryLink::Next(*First), nullptr);
        if (FHead == nullptr) FEnd = &FHead;
        return First;
    }
    // Unlinks every entry Pick accepts, keeping the order of the rest, and
    // hands them to Take in their order. Unlinked first and handed over once
    // the list is whole again: what Take does with one (free it, running
    // what it holds) may come back to this list.
    template <class TPick, class TTake>
    void RemoveIf(TPick&& Pick, TTake&& Take) {
        TEntryList Removed;
        TWorkEntry** Link = &FHead;
        while (TWorkEntry* const Entry = *Link) {
            if (!Pick(*Entry)) {
                Link = &TEntryLink::Next(*Entry);
                continue;
            }
            *Link = TEntryLink::Next(*Entry);
            Removed.Append(Entry);
        }
        FEnd = Link;
        while (TWorkEntry* const Entry = Removed.TakeFirst()) Take(Entry);
    }
    // Abandons every entry: unlinked first, then freed.
    void Clear() noexcept {
        TWorkEntry* Gone = std::exchange(FHead, nullptr);
        FEnd = &FHead;
        while (Gone != nullptr) delete std::exchange(Gone, TEntryLink::Next(*Gone));
    }

private:
    TWorkEntry* FHead = nullptr;
    TWorkEntry** FEnd = &FHead;
};

}  // namespace velmora
