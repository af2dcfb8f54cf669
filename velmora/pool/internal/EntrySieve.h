// TEntrySieve<TEntry>: tells an entry (velmora/pool/WorkEntry.h) from a
// plain object of the application's, for the pool's consumers: a worker
// taking work, a drain taking messages or reports.
//
// A type_info comparison may compare names, and a dynamic_cast walks the
// class tree; both cost more than the rest of a plain item's way. So the
// sieve remembers, by the address of its type_info, the last class it found
// plain and the last class it found to be an entry: a run of objects of one
// class costs one load and one compare each. An address only ever stands
// for one class, so a wrong answer is impossible; two addresses for one
// class (a class seen through two shared libraries) only cost a cast more.
// One per consumer, used by its thread only.
#pragma once

#include <typeinfo>

#include <velmora/platform/Object.h>

namespace velmora {

template <class TEntry>
class TEntrySieve {
public:
    // Obj as an entry, or null when it is a plain object.
    TEntry* AsEntry(TObject& Obj) noexcept {
        return const_cast<TEntry*>(AsEntry(static_cast<const TObject&>(Obj)));
    }
    const TEntry* AsEntry(const TObject& Obj) noexcept {
        const std::type_info* const Type = &typeid(Obj);
        if (Type == FPlain) return nullptr;
        if (Type == FEntry) return static_cast<const TEntry*>(&Obj);
        return Sift(Obj, Type);
    }

private:
    const TEntry* Sift(const TObject& Obj, const std::type_info* Type) noexcept {
        if (const auto* Entry = dynamic_cast<const TEntry*>(&Obj)) {
            FEntry = Type;
            return Entry;
        }
        FPlain = Type;
        return nullptr;
    }

    const std::type_info* FPlain = nullptr;
    const std::type_info* FEntry = nullptr;
};

}  // namespace velmora
