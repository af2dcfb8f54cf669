// The std::unique_ptr overloads of AddWork and SendMessage: ownership passes
// only once the object is queued, so a call that throws or refuses leaks
// nothing.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;

using Ownership = test::PoolTest;

TEST_F(Ownership, AddWorkFromAnotherThreadThrowsAndFreesTheItem) {
    std::thread([&] { EXPECT_THROW(Pool->AddWork(std::make_unique<TCounted>(1)), std::logic_error); }).join();
    EXPECT_EQ(Alive(), 0) << "the refused item leaked";
    EXPECT_TRUE(Pool->WorkFinished());
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
}

TEST_F(Ownership, AddWorkOfAnEmptyPointerIsRefused) {
    EXPECT_FALSE(Pool->AddWork(std::unique_ptr<TObject>()));
    EXPECT_TRUE(Pool->WorkFinished());
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
}

// Items and messages given as unique_ptr travel and are freed exactly as
// those given as raw pointers (the fixture checks that all were freed once).
TEST_F(Ownership, ItemsAndMessagesGivenAsUniquePtrAreHandledAndFreed) {
    RecordHandledIDs();
    Pool->SetThreadWorkerCallback([](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
        Thread->SendMessage(std::make_unique<TCounted>(ID));
        Thread->SendMessage(std::unique_ptr<TObject>());  // ignored, as a null is
        Results = new TCounted(ID);
    });
    for (std::int32_t ID = 0; ID < 5; ++ID) EXPECT_TRUE(Pool->AddWork(std::make_unique<TCounted>(ID)));
    EXPECT_EQ(Pool->WorkLeft(), 5);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished() && MessageIDs.size() == 5; }));
    EXPECT_EQ(ResultIDs.size(), 5u);
}

}  // namespace
}  // namespace velmora
