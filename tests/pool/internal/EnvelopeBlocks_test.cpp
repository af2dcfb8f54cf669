// The envelope blocks: memory carved on one thread and given back on
// another, in any order, is all returned, including the block a thread was
// still carving from when it ended (the leak checker of the ASan build sees
// a block that is never freed).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <velmora/pool/internal/EnvelopeBlocks.h>

namespace velmora {
namespace {

TEST(EnvelopeBlocks, WhatOneThreadCarvesAnotherFreesInAnyOrder) {
    constexpr std::size_t Count = 20000;  // many blocks
    std::vector<void*> Memory(Count);
    std::thread([&] {
        for (std::size_t I = 0; I < Count; ++I) {
            Memory[I] = TEnvelopeBlocks::Allocate(40);
            std::memset(Memory[I], static_cast<int>(I & 0xff), 40);
        }
    }).join();  // the carver ends with a block half used
    // No two overlap: each still holds its own pattern.
    for (std::size_t I = 0; I < Count; ++I)
        ASSERT_EQ(static_cast<unsigned char*>(Memory[I])[39], static_cast<unsigned char>(I & 0xff));
    EXPECT_EQ(std::set<void*>(Memory.begin(), Memory.end()).size(), Count);
    std::thread([&] {
        for (std::size_t I = 0; I < Count; I += 2) TEnvelopeBlocks::Free(Memory[I]);
    }).join();
    for (std::size_t I = Count - 1; I < Count; I -= 2) TEnvelopeBlocks::Free(Memory[I]);
}

TEST(EnvelopeBlocks, TwoThreadsCarveAndFreeAtOnce) {
    auto Churn = [] {
        std::vector<void*> Held;
        for (int Round = 0; Round < 50; ++Round) {
            for (int I = 0; I < 500; ++I) Held.push_back(TEnvelopeBlocks::Allocate(32));
            for (void* M : Held) TEnvelopeBlocks::Free(M);
            Held.clear();
        }
    };
    std::thread A(Churn), B(Churn);
    A.join();
    B.join();
}

TEST(EnvelopeBlocks, RefusesWhatIsTooLarge) {
    EXPECT_THROW(TEnvelopeBlocks::Allocate(TEnvelopeBlocks::MaxObject + 1), std::bad_alloc);
    TEnvelopeBlocks::Free(nullptr);
}

}  // namespace
}  // namespace velmora
