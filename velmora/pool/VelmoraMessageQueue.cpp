#include <velmora/pool/VelmoraMessageQueue.h>

#include <velmora/pool/VelmoraSettings.h>

namespace velmora {

void TVelmoraMessageQueue::Add(TObject* Obj) {
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        FTObjectQueue.Push(Obj);
        NoteAdd();
    }
    // Outside the lock: the idle signal takes its own (see its lock order).
    FIdle.WakeOne();
}

void TVelmoraMessageQueue::AddMarkerAndResult(std::unique_ptr<TProgress>& Marker, TObject* Result) {
    {
        TCriticalSectionGuard Guard(FCriticalSection);
        FTObjectQueue.Push(Marker.get());
        static_cast<void>(Marker.release());  // now the queue's
        if (Result != nullptr) FTObjectQueue.Push(Result);
        NoteAdd();
    }
    FIdle.WakeOne();
}

TObject* TVelmoraMessageQueue::Pop() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    TObject* Item = nullptr;
    if (FFront.Claim(Item)) return Item;
    return FTObjectQueue.Count() > 0 ? FTObjectQueue.Pop() : nullptr;
}

bool TVelmoraMessageQueue::TakeForDrain(TObject*& Item) noexcept {
    if (FFront.Claim(Item)) return true;

    TCriticalSectionGuard Guard(FCriticalSection);
    if (FFront.Claim(Item)) return true;  // another consumer refilled meanwhile
    // The front batch is used up, and stays so while we hold the lock.
    if (FTObjectQueue.Count() == 0) return false;
    Item = FTObjectQueue.Pop();
    FFront.Refill(FTObjectQueue, FCriticalSection);
    return true;
}

std::int32_t TVelmoraMessageQueue::ClearCounting(bool (*CountIf)(const TObject&)) noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    std::int32_t Counted = 0;
    // Each item leaves the queue before it is freed, so a destructor never
    // meets itself in the list. The front batch holds the oldest items.
    auto Free = [&Counted, CountIf](TObject* Item) {
        if (Item == nullptr) return;
        if (CountIf != nullptr && CountIf(*Item)) ++Counted;
        FreeAndNil(Item);
    };
    for (TObject* Item = nullptr; FFront.Claim(Item);) Free(Item);
    // The count is read once: only the items queued when we took the lock.
    for (std::int32_t Remaining = FTObjectQueue.Count(); Remaining > 0; --Remaining)
        Free(FTObjectQueue.Pop());
    return Counted;
}

std::int32_t TVelmoraMessageQueue::Count() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    return static_cast<std::int32_t>(FFront.Size(FCriticalSection)) + FTObjectQueue.Count();
}

}  // namespace velmora
