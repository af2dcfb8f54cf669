/*
 * Tests TComponent ownership through TRecorded, whose destructor appends its ID to a shared log.
 * The log shows the destruction order: an owner destroys its components newest first, nested
 * components go with their owner, and a component deleted early drops out of its owner's list.
 */
#include <velmora/platform/Component.h>

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

// Records the order in which components are destroyed.
class TRecorded : public TComponent {
public:
    TRecorded(TComponent* AOwner, int AID, std::vector<int>& ALog) : TComponent(AOwner), ID(AID), Log(ALog) {}
    // This runs before TComponent's destructor, so a component's ID is logged before anything it
    // owns is destroyed.
    ~TRecorded() override { Log.push_back(ID); }
    int ID;
    std::vector<int>& Log;
};

TEST(Component, OwnerDestroysWhatItOwnsNewestFirst) {
    std::vector<int> Log;
    {
        TComponent Owner;
        auto* First = new TRecorded(&Owner, 1, Log);
        new TRecorded(&Owner, 2, Log);
        new TRecorded(First, 3, Log);  // owned by a component, destroyed with it
        // Only direct components count; the third one is owned by First.
        EXPECT_EQ(Owner.ComponentCount(), 2);
        EXPECT_EQ(First->Owner(), &Owner);
    }
    // 2 before 1 is newest first; 3 comes after 1 because First logs itself before its base part
    // destroys it.
    EXPECT_EQ(Log, (std::vector<int>{2, 1, 3}));
}

TEST(Component, DeletedComponentLeavesItsOwnersList) {
    std::vector<int> Log;
    TComponent Owner;
    auto* Early = new TRecorded(&Owner, 1, Log);
    new TRecorded(&Owner, 2, Log);
    delete Early;
    ASSERT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(static_cast<TRecorded*>(Owner.Components(0))->ID, 2);
    Owner.DestroyComponents();
    EXPECT_EQ(Owner.ComponentCount(), 0);
    // The 1 comes from the delete and the 2 from DestroyComponents.
    EXPECT_EQ(Log, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace velmora
