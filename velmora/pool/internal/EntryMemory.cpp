#include <velmora/pool/internal/EntryMemory.h>

#include <new>
#include <utility>

namespace velmora {
namespace {

// Size classes of 64 bytes: a carrying entry, and most tasks, fit the first
// few.
constexpr std::size_t ClassBytes = 64;
constexpr std::size_t Classes = 8;

struct TFreeBlock {
    TFreeBlock* Next;
};

// One thread's lists. Trivially destructible (no thread_local destructor,
// which some platforms' thread exits handle badly): the lists are freed when
// the thread's last pool goes, not when the thread ends.
struct TThreadLists {
    TFreeBlock* Free[Classes];
    std::size_t Kept;
    // Pools alive that this thread made; atomic only because a pool may be
    // destroyed on another thread (see the header).
    std::atomic<std::int32_t> Users;
};

thread_local TThreadLists Lists{};

// The class of Size, or Classes when it has none.
std::size_t ClassOf(std::size_t Size) noexcept {
    const std::size_t Class = (Size + ClassBytes - 1) / ClassBytes - 1;
    return Size == 0 ? 0 : (Class < Classes ? Class : Classes);
}

void FreeAll(TThreadLists& Here) noexcept {
    for (TFreeBlock*& Head : Here.Free) {
        while (Head != nullptr) ::operator delete(std::exchange(Head, Head->Next));
    }
    Here.Kept = 0;
}

}  // namespace

void* EntryMemory::Allocate(std::size_t Size) {
    const std::size_t Class = ClassOf(Size);
    if (Class == Classes) return ::operator new(Size);
    TThreadLists& Here = Lists;
    if (TFreeBlock* Block = Here.Free[Class]) {
        Here.Free[Class] = Block->Next;
        --Here.Kept;
        return Block;
    }
    return ::operator new((Class + 1) * ClassBytes);
}

void EntryMemory::Free(void* Memory, std::size_t Size) noexcept {
    if (Memory == nullptr) return;
    const std::size_t Class = ClassOf(Size);
    TThreadLists& Here = Lists;
    if (Class == Classes || Here.Users.load(std::memory_order_relaxed) <= 0) {
        ::operator delete(Memory);
        return;
    }
    auto* Block = static_cast<TFreeBlock*>(Memory);
    Block->Next = Here.Free[Class];
    Here.Free[Class] = Block;
    ++Here.Kept;
}

std::size_t EntryMemory::KeptHere() noexcept { return Lists.Kept; }

TEntryMemoryUser::TEntryMemoryUser() noexcept : FUsers(&Lists.Users) {
    FUsers->fetch_add(1, std::memory_order_relaxed);
}

TEntryMemoryUser::~TEntryMemoryUser() {
    // Only the thread that keeps the lists may free them.
    if (FUsers->fetch_sub(1, std::memory_order_relaxed) == 1 && FUsers == &Lists.Users) FreeAll(Lists);
}

}  // namespace velmora
