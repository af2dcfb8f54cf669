// TEnvelopeBlocks: where the work envelopes of work groups
// (internal/Envelopes.h) get their memory: one allocation per block of
// them instead of one per envelope, since a group makes an envelope for
// every item, and a batch of a million items queued at once would otherwise
// double the allocations of the round trip.
//
// Protocol: each thread carves envelopes from a block of its own, a bump
// pointer with no lock and no atomic step. A block counts what is still
// alive in it: it starts at a bias that stands for the carving thread's
// hold, each free takes one off (one atomic step, on whatever thread frees),
// and when the carving thread lets go of the block (it is used up, or the
// thread ends) it adds what it carved and takes the bias back. Whoever
// brings the count to zero frees the block; before the carver lets go the
// count cannot reach zero, since fewer envelopes than the bias were carved.
// A block outlives the pool whose envelopes it holds, so an envelope may be
// freed anywhere, even after its pool is gone. On Windows each envelope is
// allocated on its own (see EnvelopeBlocks.cpp).
#pragma once

#include <cstddef>

namespace velmora {

class TEnvelopeBlocks {
public:
    // Memory for one object of at most MaxObject bytes; throws
    // std::bad_alloc when a new block cannot be had.
    static constexpr std::size_t MaxObject = 64;
    static void* Allocate(std::size_t Size);
    // Gives back what Allocate gave, from any thread.
    static void Free(void* Memory) noexcept;
};

}  // namespace velmora
