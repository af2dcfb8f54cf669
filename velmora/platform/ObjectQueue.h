// A first-in-first-out list of object references.
//
// Holds pointers only: it never frees what it holds. Not thread-safe; the
// pool's locked queue wraps it with a lock.
//
// Memory: the list is a std::deque, which grows and shrinks a block of
// pointers at a time. The blocks it lets go of are kept for reuse, up to as
// many as it ever held at once, and freed with the list: a queue that fills
// and empties again and again allocates nothing after its first fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include <velmora/platform/Object.h>

namespace velmora {

// The blocks of one list that it let go of, for its next growth. Only
// blocks of the deque's usual size are kept (its blocks, and a map of the
// same size); anything else goes straight back.
class TBlockStock {
public:
    TBlockStock() = default;
    ~TBlockStock() {
        while (FFree != nullptr) {
            TFree* const Next = FFree->Next;
            ::operator delete(FFree);
            FFree = Next;
        }
    }
    TBlockStock(const TBlockStock&) = delete;
    TBlockStock& operator=(const TBlockStock&) = delete;

    void* Take(std::size_t Bytes) {
        if (Bytes != KeptBytes || FFree == nullptr) return ::operator new(Bytes);
        TFree* const Block = FFree;
        FFree = Block->Next;
        return Block;
    }
    void Give(void* Memory, std::size_t Bytes) noexcept {
        if (Bytes != KeptBytes) {
            ::operator delete(Memory);
            return;
        }
        auto* const Block = static_cast<TFree*>(Memory);
        Block->Next = FFree;
        FFree = Block;
    }

private:
    // libstdc++'s deque block: 512 bytes.
    static constexpr std::size_t KeptBytes = 512;
    struct TFree {
        TFree* Next;
    };
    TFree* FFree = nullptr;
};

// A std::allocator that takes its blocks from a TBlockStock.
template <class T>
class TStockAllocator {
public:
    using value_type = T;

    explicit TStockAllocator(TBlockStock& Stock) noexcept : FStock(&Stock) {}
    template <class U>
    TStockAllocator(const TStockAllocator<U>& Other) noexcept : FStock(Other.FStock) {}

    T* allocate(std::size_t Count) { return static_cast<T*>(FStock->Take(Count * ElementBytes)); }
    void deallocate(T* Memory, std::size_t Count) noexcept { FStock->Give(Memory, Count * ElementBytes); }

    template <class U>
    bool operator==(const TStockAllocator<U>& Other) const noexcept {
        return FStock == Other.FStock;
    }

private:
    template <class U>
    friend class TStockAllocator;
    // The deque's elements are pointers, and their size is what is meant.
    static constexpr std::size_t ElementBytes = sizeof(T);  // NOLINT(bugprone-sizeof-expression)
    TBlockStock* FStock;
};

class TObjectQueue {
public:
    TObjectQueue() = default;
    TObjectQueue(const TObjectQueue&) = delete;
    TObjectQueue& operator=(const TObjectQueue&) = delete;

    // Appends Obj (null included) at the tail.
    void Push(TObject* Obj) { FItems.push_back(Obj); }

    // Removes and returns the oldest item. Requires Count() > 0.
    TObject* Pop() noexcept {
        TObject* Oldest = FItems.front();
        FItems.pop_front();
        return Oldest;
    }

    // Removes the newest item, taking back the last Push. Requires Count() > 0.
    void PopNewest() noexcept { FItems.pop_back(); }

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FItems.size()); }

    // The item at Index, 0 being the oldest. Requires Index < Count().
    TObject* At(std::int32_t Index) const noexcept { return FItems[static_cast<std::size_t>(Index)]; }

    // Removes the items whose flag in Picked (one per item, oldest first) is
    // set, keeping the order of the rest, and appends them to Into, which
    // must have room for them (its capacity reserved). Never throws.
    void Extract(const std::vector<bool>& Picked, std::vector<TObject*>& Into) noexcept {
        std::size_t Kept = 0;
        for (std::size_t I = 0; I < FItems.size(); ++I) {
            if (Picked[I])
                Into.push_back(FItems[I]);
            else
                FItems[Kept++] = FItems[I];
        }
        FItems.resize(Kept);
    }

private:
    TBlockStock FStock;  // before the list: it outlives it
    std::deque<TObject*, TStockAllocator<TObject*>> FItems{TStockAllocator<TObject*>(FStock)};
};

}  // namespace velmora
