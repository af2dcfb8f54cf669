#include "pool/VelmoraMessageQueue.h"

namespace velmora {

void TVelmoraMessageQueue::Add(TObject* Obj) {
    TCriticalSectionGuard Guard(FCriticalSection);
    FTObjectQueue.Push(Obj);
}

TObject* TVelmoraMessageQueue::Pop() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    return FTObjectQueue.Count() > 0 ? FTObjectQueue.Pop() : nullptr;
}

std::int32_t TVelmoraMessageQueue::ClearCounting(bool (*CountIf)(const TObject&)) noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    std::int32_t Counted = 0;
    // The count is read once: items are removed one by one, each before it
    // is freed, so a destructor never meets itself in the list.
    for (std::int32_t Remaining = FTObjectQueue.Count(); Remaining > 0; --Remaining) {
        TObject* Item = FTObjectQueue.Pop();
        if (Item == nullptr) continue;
        if (CountIf != nullptr && CountIf(*Item)) ++Counted;
        FreeAndNil(Item);
    }
    return Counted;
}

std::int32_t TVelmoraMessageQueue::Count() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    return FTObjectQueue.Count();
}

}  // namespace velmora
