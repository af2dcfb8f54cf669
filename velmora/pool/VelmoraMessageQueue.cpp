#include <velmora/pool/VelmoraMessageQueue.h>

#include <cstddef>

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

std::uint64_t TVelmoraMessageQueue::RemoveIf(const std::function<bool(TObject*)>& Pick,
                                             std::vector<TObject*>& Removed) {
    TCriticalSectionGuard Guard(FCriticalSection);
    const auto InFront = static_cast<std::size_t>(FFront.Size(FCriticalSection));
    const auto InList = static_cast<std::size_t>(FTObjectQueue.Count());

    // Every allocation first, while nothing has changed.
    std::vector<TObject*> Front;
    Front.reserve(InFront);
    std::vector<TObject*> KeptFront;
    KeptFront.reserve(InFront);
    std::vector<bool> PickedInFront(InFront);
    std::vector<bool> PickedInList(InList);
    Removed.reserve(Removed.size() + InFront + InList);

    // The front batch's items are claimed before Pick sees them: a consumer
    // could otherwise take one, and free it, while Pick looks at it. No
    // refill can come between, since we hold the lock; so if Pick throws,
    // the batch is republished as it was.
    for (TObject* Item = nullptr; FFront.Claim(Item);) Front.push_back(Item);
    try {
        for (std::size_t I = 0; I < Front.size(); ++I) PickedInFront[I] = Pick(Front[I]);
        for (std::size_t I = 0; I < InList; ++I)
            PickedInList[I] = Pick(FTObjectQueue.At(static_cast<std::int32_t>(I)));
    } catch (...) {
        FFront.Republish(Front, FCriticalSection);
        throw;
    }

    for (std::size_t I = 0; I < Front.size(); ++I)
        (PickedInFront[I] ? Removed : KeptFront).push_back(Front[I]);
    // Everything claimed so far lies below this; what is left, republished
    // or refilled later, is claimed at or above it.
    const std::uint64_t Boundary = FFront.End(FCriticalSection);
    FFront.Republish(KeptFront, FCriticalSection);
    FTObjectQueue.Extract(PickedInList, Removed);
    return Boundary;
}

TObject* TVelmoraMessageQueue::Pop() noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    TObject* Item = nullptr;
    if (FFront.Claim(Item)) return Item;
    return FTObjectQueue.Count() > 0 ? FTObjectQueue.Pop() : nullptr;
}

bool TVelmoraMessageQueue::TakeOldest(TObject*& Item, std::uint64_t& Position) noexcept {
    if (FFront.Claim(Item, Position)) return true;

    TCriticalSectionGuard Guard(FCriticalSection);
    // Every take goes through the batch, so that every item taken has its
    // place in one order. Only we refill while we hold the lock; others may
    // still claim what we refill, so we go on until we claim or the list
    // is empty.
    for (;;) {
        if (FFront.Claim(Item, Position)) return true;
        if (FTObjectQueue.Count() == 0) return false;
        if (!FFront.Refill(FTObjectQueue, FCriticalSection)) break;
    }
    // Without memory for the batch: the head of the list, placed after
    // everything claimed so far.
    Position = FFront.End(FCriticalSection);
    Item = FTObjectQueue.Pop();
    return true;
}

std::int32_t TVelmoraMessageQueue::ClearCounting(bool (*CountIf)(const TObject&)) noexcept {
    std::int32_t Counted = 0;
    RemoveAll([&Counted, CountIf](TObject* Item) noexcept {
        if (CountIf != nullptr && CountIf(*Item)) ++Counted;
        delete Item;
    });
    return Counted;
}

std::int32_t TVelmoraMessageQueue::Count() const noexcept {
    TCriticalSectionGuard Guard(FCriticalSection);
    return static_cast<std::int32_t>(FFront.Size(FCriticalSection)) + FTObjectQueue.Count();
}

}  // namespace velmora
