#include <velmora/pool/internal/EnvelopeBlocks.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace velmora {

#if defined(_WIN32)

// On Windows each envelope is allocated on its own: the block carver relies
// on a thread_local with a destructor, which crashed at thread exit in the
// mingw-w64 build under Wine. The blocks are an optimisation only.
void* TEnvelopeBlocks::Allocate(std::size_t Size) {
    if (Size > MaxObject) throw std::bad_alloc();
    return ::operator new(Size);
}

void TEnvelopeBlocks::Free(void* Memory) noexcept { ::operator delete(Memory); }

#else

namespace {

// Blocks are aligned to their size, so a block is found from any address
// inside it.
constexpr std::size_t BlockBytes = 16384;
// What every envelope needs (pointers); a block's envelopes lie back to back.
constexpr std::size_t Granule = alignof(void*);
// The carving thread's hold: more than a block can ever hold.
constexpr std::int64_t Hold = std::int64_t{1} << 40;

struct alignas(64) TBlock {
    std::atomic<std::int64_t> Alive{Hold};
};

void* BlockMemory(TBlock* Block) noexcept { return Block; }

void Release(TBlock* Block, std::int64_t Count) noexcept {
    if (Block->Alive.fetch_sub(Count, std::memory_order_acq_rel) != Count) return;
    Block->~TBlock();
    ::operator delete (BlockMemory(Block), std::align_val_t{BlockBytes});
}

// The block the calling thread carves from.
class TCarver {
public:
    ~TCarver() { LetGo(); }

    void* Carve(std::size_t Size) {
        Size = (Size + Granule - 1) / Granule * Granule;
        if (FBlock == nullptr || FNext + Size > FEnd) {
            void* Raw =
                ::operator new (BlockBytes, std::align_val_t{BlockBytes});  // may throw: nothing changed
            LetGo();
            FBlock = new (Raw) TBlock;
            FNext = static_cast<std::byte*>(Raw) + sizeof(TBlock);
            FEnd = static_cast<std::byte*>(Raw) + BlockBytes;
        }
        void* Memory = FNext;
        FNext += Size;
        ++FCarved;
        return Memory;
    }

private:
    // Hands the block to its envelopes: what was carved counts now, and the
    // hold goes.
    void LetGo() noexcept {
        if (FBlock == nullptr) return;
        Release(FBlock, Hold - FCarved);
        FBlock = nullptr;
        FCarved = 0;
    }

    TBlock* FBlock = nullptr;
    std::byte* FNext = nullptr;
    std::byte* FEnd = nullptr;
    std::int64_t FCarved = 0;
};

thread_local TCarver Carver;

}  // namespace

void* TEnvelopeBlocks::Allocate(std::size_t Size) {
    if (Size > MaxObject) throw std::bad_alloc();
    return Carver.Carve(Size);
}

void TEnvelopeBlocks::Free(void* Memory) noexcept {
    if (Memory == nullptr) return;
    // Back to the start of the block: the address's offset within it.
    const std::uintptr_t Offset = reinterpret_cast<std::uintptr_t>(Memory) & (BlockBytes - 1);
    auto* Block = reinterpret_cast<TBlock*>(static_cast<std::byte*>(Memory) - Offset);
    Release(Block, 1);
}

#endif

}  // namespace velmora
