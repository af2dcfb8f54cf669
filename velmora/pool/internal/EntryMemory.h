// The memory of queue entries (velmora/pool/WorkEntry.h), kept for reuse by
// the threads that own pools.
//
// An entry is made on its pool's owner thread (AddTask, a work group's
// AddWork) and freed there once it has settled; only follow-up work is made
// on a worker, and only an entry abandoned by a worker whose pool is gone is
// freed on one. So each thread keeps what is freed on it in lists of its
// own, one per size class, with no lock, and takes from them first: after
// warm-up, queuing an entry allocates nothing.
//
// Only a thread that owns at least one pool keeps memory (TEntryMemoryUser
// counts them): elsewhere, and for entries larger than the biggest class,
// memory goes straight back to the global operator delete. What a thread
// keeps is at most what it had alive at once, and is freed when the last
// pool it owns is destroyed. (A pool destroyed on another thread, from a
// worker callback, lowers its owner's count but cannot free the owner's
// lists: those stay kept until the owner's thread ends.)
//
// A block is always allocated with the size of its class, whichever list it
// came from, so a block may go to the global operator delete at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora {

namespace EntryMemory {

// Memory for an entry of Size bytes. Throws std::bad_alloc.
void* Allocate(std::size_t Size);
// Takes back what Allocate gave for Size bytes.
void Free(void* Memory, std::size_t Size) noexcept;

// Blocks kept by the calling thread now, for tests.
std::size_t KeptHere() noexcept;

}  // namespace EntryMemory

// While one lives on a thread, that thread keeps entry memory for reuse.
// Made and destroyed on the same thread, as a pool's member.
class TEntryMemoryUser {
public:
    TEntryMemoryUser() noexcept;
    ~TEntryMemoryUser();
    TEntryMemoryUser(const TEntryMemoryUser&) = delete;
    TEntryMemoryUser& operator=(const TEntryMemoryUser&) = delete;

private:
    std::atomic<std::int32_t>* const FUsers;  // the count of the thread that made it
};

}  // namespace velmora
