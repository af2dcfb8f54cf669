// Work groups: every item of a group settles exactly once on the owner's
// thread, the finished callback comes once and only after the last result,
// a cancel drops everything of the group that a drain meets afterwards, and
// nothing leaks whichever of pool and group goes first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/pool/WorkGroup.h>
#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

// What a worker does with an item, by the item's ID.
enum TKind : std::int32_t { kResult = 0, kHold = 1, kThrow = 2, kFollowUps = 3, kMessage = 4 };

std::int32_t Id(std::int32_t Kind, std::int32_t N) { return Kind * 1000 + N; }
std::int32_t KindOf(std::int32_t ID) { return ID / 1000; }

// Workers answer every item with a counted result of the same ID; kHold
// items wait at the gate first (and note Cancelled()), kThrow items throw,
// kFollowUps items queue three result items as follow-up work, kMessage
// items send a message before their result.
class WorkGroups : public test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadWorkerCallback(
            [this](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
                const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
                switch (KindOf(ID)) {
                    case kHold:
                        Gate.Wait();
                        if (Thread->Cancelled()) SawCancelled.fetch_add(1);
                        break;
                    case kThrow: throw std::runtime_error("item failed");
                    case kFollowUps:
                        for (std::int32_t N = 0; N < 3; ++N)
                            Thread->AddWork(std::make_unique<TCounted>(Id(kResult, 100 + ID % 1000 * 3 + N)));
                        break;
                    case kMessage: Thread->SendMessage(std::make_unique<TCounted>(ID)); break;
                    default: break;
                }
                Results = new TCounted(ID);
            });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*& Results) {
            Handed.push_back({static_cast<TCounted*>(Results)->ID, Pool->CurrentGroup()});
        });
        Pool->SetThreadMessage([this](TObject*, TObject*& Message) {
            Messages.push_back({static_cast<TCounted*>(Message)->ID, Pool->CurrentGroup()});
        });
    }
    void TearDown() override {
        Gate.Open();
        PoolTest::TearDown();
    }

    // A group whose callbacks note what they were called with.
    std::unique_ptr<TWorkGroup> MakeGroup() {
        auto Group = std::make_unique<TWorkGroup>(*Pool);
        Group->SetOnFinished([this](TWorkGroup& G) {
            Finished.push_back(&G);
            HandedWhenFinished = Handed.size();
        });
        Group->SetOnProgress([this](TWorkGroup& G, const TGroupCounts& Counts) {
            Progress.push_back({&G, Counts});
        });
        return Group;
    }
    static void Add(TWorkGroup& Group, std::int32_t Kind, std::int32_t Count, std::int32_t First = 0) {
        for (std::int32_t N = First; N < First + Count; ++N)
            Group.AddWork(std::make_unique<TCounted>(Id(Kind, N)));
    }
    std::int32_t HandedFor(const TWorkGroup* Group) const {
        std::int32_t Count = 0;
        for (const auto& H : Handed) Count += H.Group == Group ? 1 : 0;
        return Count;
    }

    struct THanded {
        std::int32_t ID;
        TWorkGroup* Group;
    };
    struct TProgressCall {
        TWorkGroup* Group;
        TGroupCounts Counts;
    };
    TGate Gate;
    std::atomic<std::int32_t> SawCancelled{0};
    std::vector<THanded> Handed;    // owner's thread only
    std::vector<THanded> Messages;  // owner's thread only
    std::vector<TWorkGroup*> Finished;
    std::vector<TProgressCall> Progress;
    std::size_t HandedWhenFinished = 0;
};

TEST_F(WorkGroups, EveryItemIsHandedOutWithItsGroupAndFinishedComesOnceAfterTheLast) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 20);
    Add(*Group, kFollowUps, 2);  // six more, joining the group from the workers
    Pool->AddWork(std::make_unique<TCounted>(Id(kResult, 999)));  // not the group's
    Pool->SetThreadCountManual(2);
    Pool->Start();

    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished() && !Finished.empty(); }));
    EXPECT_EQ(HandedFor(Group.get()), 28);
    EXPECT_EQ(HandedFor(nullptr), 1);
    EXPECT_EQ(Group->Counts(), (TGroupCounts{28, 28, 0, 0}));
    EXPECT_TRUE(Group->Finished());
    EXPECT_EQ(Finished, std::vector<TWorkGroup*>{Group.get()});
    // After every result of the group, and after the last progress call.
    EXPECT_EQ(HandedWhenFinished, Handed.size());
    ASSERT_FALSE(Progress.empty());
    EXPECT_EQ(Progress.back().Counts, Group->Counts());

    // More drains call nothing more; a finished group takes no more work.
    Pool->CheckIncomingResults();
    EXPECT_EQ(Finished.size(), 1U);
    EXPECT_THROW(Group->AddWork(std::make_unique<TCounted>(1)), std::logic_error);
}

TEST_F(WorkGroups, ProgressComesAtMostOncePerDrainWithTheCountsSoFar) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 50);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 50; }));
    // One drain settles all fifty: one progress call, then finished.
    Pool->CheckIncomingResults();
    ASSERT_EQ(Progress.size(), 1U);
    EXPECT_EQ(Progress[0].Counts.Done, 50U);
    EXPECT_EQ(Finished.size(), 1U);
}

TEST_F(WorkGroups, CancelRemovesQueuedItemsDropsWhatIsQueuedForTheOwnerAndSettlesTheRunningOne) {
    auto Old = MakeGroup();
    auto Other = MakeGroup();
    Add(*Old, kMessage, 2);
    Add(*Old, kResult, 4);
    Add(*Old, kHold, 1);  // holds the one worker until the gate opens
    Add(*Old, kResult, 100, 10);
    Add(*Other, kResult, 3);
    Pool->Start();
    // The messages and early results of the old group are queued for the
    // owner, the worker is held by the old group, the rest is queued.
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() >= 12 && Gate.Entered() == 1; }));

    EXPECT_EQ(Old->Cancel(), 100);
    EXPECT_TRUE(Old->Cancelled());
    EXPECT_FALSE(Old->Finished());  // the held item is still running
    Gate.Open();

    ASSERT_TRUE(DrainUntil([&] { return Old->Finished() && !Finished.empty(); }));
    ASSERT_TRUE(DrainUntil([&] { return Other->Finished(); }));
    // Nothing of the old group reached a handler after Cancel returned; it
    // had reached none before either, since nothing was drained.
    EXPECT_EQ(HandedFor(Old.get()), 0);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(SawCancelled.load(), 1);
    const TGroupCounts Counts = Old->Counts();
    EXPECT_EQ(Counts.Added, 107U);
    EXPECT_EQ(Counts.Done + Counts.Cancelled, 107U);
    EXPECT_EQ(Counts.Out(), 0U);
    EXPECT_EQ(std::count(Finished.begin(), Finished.end(), Old.get()), 1);
    // The other group is not touched.
    EXPECT_EQ(HandedFor(Other.get()), 3);
    EXPECT_EQ(Other->Counts(), (TGroupCounts{3, 3, 0, 0}));
    EXPECT_TRUE(Pool->WorkFinished());
}

TEST_F(WorkGroups, ACancelThatSettlesEverythingWakesTheOwnerForTheFinishedCallback) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 5);  // never started: all stay queued
    std::atomic<std::int32_t> WakeUps{0};
    Pool->SetWakeUpCallback([&](TObject*) { WakeUps.fetch_add(1); });

    EXPECT_EQ(Group->Cancel(), 5);
    EXPECT_TRUE(Group->Finished());
    EXPECT_EQ(Group->Counts(), (TGroupCounts{5, 0, 0, 5}));
    EXPECT_TRUE(Finished.empty());  // from a drain, not from Cancel
    EXPECT_EQ(WakeUps.load(), 1);
    EXPECT_EQ(Pool->WaitForIncoming(std::chrono::seconds(0)), wrArrived);
    Pool->CheckIncomingResults();
    EXPECT_EQ(Finished, std::vector<TWorkGroup*>{Group.get()});
    EXPECT_EQ(Alive(), 0);
    EXPECT_EQ(Group->Cancel(), 0);
    EXPECT_THROW(Group->AddWork(std::make_unique<TCounted>(1)), std::logic_error);
}

TEST_F(WorkGroups, CancelOfAFinishedGroupDropsItsMessagesStillQueued) {
    auto Group = MakeGroup();
    Add(*Group, kMessage, 1);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 1; }));
    Pool->CheckIncomingResults();  // the group finishes; its message is still queued
    ASSERT_TRUE(Group->Finished());
    EXPECT_EQ(Group->Cancel(), 0);
    Pool->CheckIncomingMessages();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Finished.size(), 1U);
}

// A worker may queue follow-up work while the pool's destructor stops it:
// the group, settled when the pool went, must not count it.
TEST_F(WorkGroups, FollowUpWorkQueuedWhileThePoolGoesLeavesNothingOut) {
    Pool->SetThreadCountManual(2);
    std::atomic<std::int32_t> Queued{0};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*&) {
        while (Thread->AddWork(std::make_unique<TCounted>(0))) Queued.fetch_add(1);
    });
    TWorkGroup Group(*Pool);
    Group.AddWork(std::make_unique<TCounted>(0));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Queued.load() > 100; }));
    Pool.reset();
    EXPECT_EQ(Group.Counts().Out(), 0U);
    EXPECT_TRUE(Group.Finished());
}

// Every way an item is removed from the queue settles it in its group.
struct TRemoval {
    const char* Name;
    std::function<void(TVelmora2&)> Remove;
};

class WorkGroupRemovals : public WorkGroups, public testing::WithParamInterface<TRemoval> {};

TEST_P(WorkGroupRemovals, SettleTheGroupsItemsAsCancelledAndFinishIt) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 6);
    Pool->AddWork(std::make_unique<TCounted>(Id(kResult, 500)));  // ungrouped
    GetParam().Remove(*Pool);
    EXPECT_EQ(Group->Counts(), (TGroupCounts{6, 0, 0, 6}));
    EXPECT_TRUE(Group->Finished());
    ASSERT_TRUE(DrainUntil([&] { return !Finished.empty(); }));
    EXPECT_EQ(Finished.size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Each, WorkGroupRemovals,
                         testing::Values(TRemoval{"CancelAll", [](TVelmora2& P) { P.CancelAll(); }},
                                         TRemoval{"Withdraw",
                                                  [](TVelmora2& P) {
                                                      P.Withdraw([](const TObject& D) {
                                                          return static_cast<const TCounted&>(D).ID < 500;
                                                      });
                                                  }},
                                         TRemoval{"Clear", [](TVelmora2& P) { P.Clear(); }}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WorkGroups, ClearSettlesAReportItRemovesAndWithdrawSeesTheItemNotItsEntry) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 3);
    std::vector<std::int32_t> Seen;
    Pool->Withdraw([&](const TObject& D) {
        Seen.push_back(dynamic_cast<const TCounted&>(D).ID);
        return false;
    });
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 2}));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 3; }));
    Pool->Clear();
    EXPECT_EQ(Group->Counts(), (TGroupCounts{3, 0, 0, 3}));
    EXPECT_TRUE(Pool->WorkFinished());
}

TEST_F(WorkGroups, ErrorsCountAsFailedAndReachTheErrorHandlerWithTheirGroup) {
    std::vector<TWorkGroup*> ErrorGroups;
    Pool->SetThreadErrorCallback(
        [&](TObject*, const std::exception_ptr&, TObject*&) { ErrorGroups.push_back(Pool->CurrentGroup()); });
    auto Group = MakeGroup();
    Add(*Group, kThrow, 2);
    Add(*Group, kResult, 2);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return !Finished.empty(); }));
    EXPECT_EQ(ErrorGroups, (std::vector<TWorkGroup*>{Group.get(), Group.get()}));
    EXPECT_EQ(Group->Counts(), (TGroupCounts{4, 2, 2, 0}));
}

TEST_F(WorkGroups, WithReportProgressOffGroupsStillSettle) {
    Pool->SetReportProgress(false);
    auto Group = MakeGroup();
    Add(*Group, kResult, 10);
    Add(*Group, kFollowUps, 1);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return !Finished.empty(); }));
    EXPECT_EQ(Group->Counts(), (TGroupCounts{14, 14, 0, 0}));
    EXPECT_EQ(HandedFor(Group.get()), 14);
}

TEST_F(WorkGroups, WithAFlagOffACancelledGroupsObjectsGoToTheDroppedHandlerOrAreFreed) {
    for (const bool WithHandler : {true, false}) {
        SCOPED_TRACE(WithHandler ? "dropped handler set" : "no dropped handler");
        Pool = std::make_unique<TVelmora2>();
        SetUp();
        Pool->SetAutoFreeResults(false);
        Pool->SetAutoFreeMessages(false);
        std::vector<std::unique_ptr<TObject>> Kept;
        std::vector<TWorkGroup*> DroppedFrom;
        if (WithHandler) {
            Pool->SetThreadDroppedCallback([&](TObject*, TObject*& Obj) {
                Kept.emplace_back(Obj);
                DroppedFrom.push_back(Pool->CurrentGroup());
            });
        }
        auto Group = MakeGroup();
        Add(*Group, kMessage, 3);
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 3; }));
        Group->Cancel();
        ASSERT_TRUE(DrainUntil([&] { return !Finished.empty(); }));
        EXPECT_TRUE(Handed.empty());
        EXPECT_TRUE(Messages.empty());
        EXPECT_EQ(Kept.size(), WithHandler ? 6U : 0U);  // three messages, three results
        EXPECT_EQ(DroppedFrom, std::vector<TWorkGroup*>(Kept.size(), Group.get()));
        Kept.clear();
        Pool->Stop();
        EXPECT_EQ(Alive(), 0);
        Finished.clear();
    }
}

TEST_F(WorkGroups, AGroupDestroyedWhileItemsAreOutCancelsThemAndCallsNothingMore) {
    auto Group = MakeGroup();
    Add(*Group, kHold, 1);
    Add(*Group, kMessage, 20);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    Group.reset();
    Gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    Pool->CheckIncomingMessages();
    EXPECT_TRUE(Handed.empty());
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Finished.empty());
    EXPECT_TRUE(Progress.empty());
    EXPECT_EQ(SawCancelled.load(), 1);
    EXPECT_EQ(Alive(), 0);
}

TEST_F(WorkGroups, ThePoolDestroyedFirstSettlesWhatIsOutAndCallsNoCallback) {
    auto Group = MakeGroup();
    Add(*Group, kHold, 1);
    Add(*Group, kResult, 10);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Gate.Entered() == 1; }));
    Gate.Open();
    Pool.reset();
    EXPECT_EQ(Group->Pool(), nullptr);
    EXPECT_TRUE(Group->Finished());
    EXPECT_EQ(Group->Counts().Out(), 0U);
    EXPECT_EQ(Group->Counts().Added, 11U);
    EXPECT_TRUE(Finished.empty());
    EXPECT_EQ(Group->Cancel(), 0);
    EXPECT_THROW(Group->AddWork(std::make_unique<TCounted>(1)), std::logic_error);
    EXPECT_EQ(Alive(), 0);
}

TEST_F(WorkGroups, ACallbackMayDestroyTheGroupOrThePool) {
    for (const bool DestroyPool : {false, true}) {
        SCOPED_TRACE(DestroyPool ? "destroys the pool" : "destroys the group");
        Pool = std::make_unique<TVelmora2>();
        SetUp();
        auto Group = std::make_unique<TWorkGroup>(*Pool);
        std::int32_t Calls = 0;
        Group->SetOnFinished([&](TWorkGroup&) {
            ++Calls;
            if (DestroyPool)
                Pool.reset();
            else
                Group.reset();
        });
        Add(*Group, kResult, 5);
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] {
            if (Pool) Pool->CheckIncomingResults();
            return Calls == 1;
        }));
        EXPECT_EQ(Pool == nullptr, DestroyPool);
        EXPECT_EQ(Group == nullptr, !DestroyPool);
        EXPECT_EQ(Alive(), 0);
    }
}

// A handler holding an object of a group may destroy the pool, or the group
// (whose result behind the error is then dropped).
TEST_F(WorkGroups, AHandlerMayDestroyThePoolOrTheGroupOfTheObjectItHolds) {
    for (const bool DestroyPool : {false, true}) {
        SCOPED_TRACE(DestroyPool ? "destroys the pool" : "destroys the group");
        Pool = std::make_unique<TVelmora2>();
        SetUp();
        auto Group = MakeGroup();
        std::int32_t Errors = 0;
        Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr&, TObject*&) {
            ++Errors;
            if (DestroyPool)
                Pool.reset();
            else
                Group.reset();
        });
        // Two failures, then an item with a message and a result.
        Add(*Group, kThrow, 2);
        Add(*Group, kMessage, 1);
        Pool->Start();
        ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 3; }));
        Pool->CheckIncomingResults();
        EXPECT_EQ(Errors, 1);
        EXPECT_TRUE(Handed.empty());
        if (Pool) {
            Pool->CheckIncomingMessages();
            EXPECT_TRUE(Messages.empty());
            EXPECT_EQ(Pool->CurrentGroup(), nullptr);
        }
        EXPECT_TRUE(Finished.empty());
        Pool.reset();
        EXPECT_EQ(Alive(), 0);
    }
}

TEST_F(WorkGroups, AThrowingProgressCallbackLeavesTheFinishedCallbackToTheNextDrain) {
    auto Group = MakeGroup();
    Group->SetOnProgress(
        [](TWorkGroup&, const TGroupCounts&) { throw std::runtime_error("progress failed"); });
    std::atomic<std::int32_t> WakeUps{0};
    Pool->SetWakeUpCallback([&](TObject*) { WakeUps.fetch_add(1); });
    Add(*Group, kResult, 3);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 3; }));
    const std::int32_t Before = WakeUps.load();
    EXPECT_THROW(Pool->CheckIncomingResults(), std::runtime_error);
    EXPECT_TRUE(Finished.empty());
    // The owner is woken for what is still due, and the next drain calls it.
    EXPECT_GT(WakeUps.load(), Before);
    Pool->CheckIncomingResults();
    Pool->CheckIncomingMessages();
    EXPECT_EQ(Finished, std::vector<TWorkGroup*>{Group.get()});
}

TEST_F(WorkGroups, WaitUntilFinishedDrainsUntilTheGroupOrThePoolIsDone) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 30);
    Add(*Group, kFollowUps, 2);
    Pool->AddWork(std::make_unique<TCounted>(Id(kResult, 999)));
    Pool->SetThreadCountManual(2);
    Pool->Start();
    EXPECT_TRUE(Group->WaitUntilFinished(test::DefaultDeadline));
    EXPECT_EQ(HandedFor(Group.get()), 38);
    EXPECT_EQ(Finished.size(), 1U);
    EXPECT_TRUE(Pool->WaitUntilFinished(test::DefaultDeadline));
    EXPECT_EQ(Handed.size(), 39U);

    // Nothing to finish: a bounded wait times out.
    auto Idle = MakeGroup();
    EXPECT_FALSE(Idle->WaitUntilFinished(std::chrono::milliseconds(1)));
    EXPECT_THROW(Pool->WaitUntilFinished(std::chrono::milliseconds(-1)), std::invalid_argument);
}

TEST_F(WorkGroups, AGroupIsTheOwnersOnly) {
    std::unique_ptr<TWorkGroup> Group;
    std::thread([&] { EXPECT_THROW(Group = std::make_unique<TWorkGroup>(*Pool), std::logic_error); }).join();
    Group = MakeGroup();
    std::thread([&] {
        EXPECT_THROW(Group->AddWork(std::make_unique<TCounted>(1)), std::logic_error);
        EXPECT_THROW(Group->Cancel(), std::logic_error);
        // Reading is the owner's too: the counts take over what the workers
        // handed over, which only the owner may do.
        EXPECT_THROW((void)Group->Counts(), std::logic_error);
        EXPECT_THROW((void)Group->Finished(), std::logic_error);
        EXPECT_THROW((void)Group->Cancelled(), std::logic_error);
    }).join();
    EXPECT_FALSE(Group->AddWork(nullptr));
    EXPECT_EQ(Group->Counts().Added, 0U);
}

// One drain of both queues, as an event loop's slice makes it, calls the
// progress callback once, even when a removal between two slices settled an
// item and the slice then drains a report: the callbacks run at its end,
// not after each queue.
TEST_F(WorkGroups, ProgressComesOncePerSliceAfterARemovalBetweenSlices) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 1);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 1; }));
    Pool->Stop();
    Add(*Group, kResult, 1, 1);
    EXPECT_EQ(Pool->Withdraw([](const TObject&) { return true; }), 1);
    EXPECT_FALSE(Pool->CheckIncoming(100, std::chrono::hours(1)));
    ASSERT_EQ(Progress.size(), 1U);
    EXPECT_EQ(Progress[0].Counts, (TGroupCounts{2, 1, 0, 1}));
    EXPECT_EQ(Finished.size(), 1U);
}

// Inside a drain nested in a grouped item's handler, the plain objects that
// drain hands out belong to no group: CurrentGroup() is null for them, and
// names the group again once the nested drain is over.
TEST_F(WorkGroups, ANestedDrainHandsOutPlainObjectsWithNoGroup) {
    auto Group = MakeGroup();
    Add(*Group, kResult, 1);
    Pool->AddWork(std::make_unique<TCounted>(Id(kResult, 2)));
    Pool->AddWork(std::make_unique<TCounted>(Id(kMessage, 3)));
    Pool->AddWork(std::make_unique<TCounted>(Id(kThrow, 4)));
    std::vector<THanded> Errors;
    Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr&, TObject*& Data) {
        Errors.push_back({static_cast<TCounted*>(Data)->ID, Pool->CurrentGroup()});
    });
    TWorkGroup* AfterNested = nullptr;
    bool Nested = false;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Results) {
        Handed.push_back({static_cast<TCounted*>(Results)->ID, Pool->CurrentGroup()});
        if (Pool->CurrentGroup() == nullptr || std::exchange(Nested, true)) return;
        Pool->CheckIncomingMessages();
        Pool->CheckIncomingResults();
        AfterNested = Pool->CurrentGroup();
    });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 4; }));
    Pool->CheckIncomingResults();  // the group's result first: it was queued first

    ASSERT_TRUE(Nested);
    EXPECT_EQ(AfterNested, Group.get());
    ASSERT_EQ(Handed.size(), 3U);
    EXPECT_EQ(Handed[0].Group, Group.get());
    for (std::size_t I = 1; I < Handed.size(); ++I) EXPECT_EQ(Handed[I].Group, nullptr) << Handed[I].ID;
    ASSERT_EQ(Messages.size(), 1U);
    EXPECT_EQ(Messages[0].Group, nullptr);
    ASSERT_EQ(Errors.size(), 1U);
    EXPECT_EQ(Errors[0].Group, nullptr);
}

// Done means that what the item reported was handed out. A grouped item
// whose result was freed because the pool was stopping handed nothing out:
// it settles as cancelled.
TEST_F(WorkGroups, AnItemWhoseResultWasFreedWhileStoppingSettlesAsCancelled) {
    std::atomic<TVelmoraThread*> Worker{nullptr};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        Worker = Thread;
        Gate.Wait();
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    auto Group = MakeGroup();
    Add(*Group, kResult, 1);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Worker.load() != nullptr; }));
    // The worker makes its result only once Stop has told it to stop.
    std::thread Releaser([&] {
        WaitUntil([&] { return Worker.load()->Terminated(); });
        Gate.Open();
    });
    Pool->Stop();
    Releaser.join();
    Pool->CheckIncomingResults();
    EXPECT_TRUE(Handed.empty());
    EXPECT_EQ(Group->Counts(), (TGroupCounts{1, 0, 0, 1}));
}

}  // namespace
}  // namespace velmora
