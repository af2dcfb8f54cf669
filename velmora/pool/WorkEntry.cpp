/*
 * Gives an entry its stop test and its memory: entries of ordinary alignment go through
 * EntryMemory's store for reuse, and over-aligned ones through the global aligned operators.
 */
#include <velmora/pool/WorkEntry.h>

#include <new>

#include <velmora/pool/internal/EntryMemory.h>
#include <velmora/pool/internal/WorkScope.h>

namespace velmora {

bool TWorkEntry::StopRequested() const noexcept {
    // Either a stop of this entry alone or a stop of its scope counts; an entry with no scope has
    // only its own flag.
    return FStopped.load(std::memory_order_relaxed) || (FScope != nullptr && FScope->StopRequested());
}

void* TWorkEntry::operator new(std::size_t Size) { return EntryMemory::Allocate(Size); }
void TWorkEntry::operator delete(void* Memory, std::size_t Size) noexcept { EntryMemory::Free(Memory, Size); }
void* TWorkEntry::operator new(std::size_t Size, std::align_val_t Alignment) {
    return ::operator new(Size, Alignment);
}
void TWorkEntry::operator delete(void* Memory, std::size_t, std::align_val_t Alignment) noexcept {
    ::operator delete(Memory, Alignment);
}

}  // namespace velmora
