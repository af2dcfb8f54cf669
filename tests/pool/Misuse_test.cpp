// Calls the pool refuses, calls it allows from inside its own handlers, and
// the ways of ending it that must neither hang nor corrupt anything.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "DrainKinds.h"
#include "PoolFixture.h"

namespace velmora {
namespace {

using test::IDOf;
using test::TCounted;
using test::TGate;
using test::WaitUntil;

using Misuse = test::PoolTest;

// The owner's operations touch the unlocked counter and the workers' list:
// from any other thread they fail at once, naming the operation.
struct OwnerOnlyRow {
    const char* Name;
    std::function<void(TVelmora2&)> Call;
};

TEST_F(Misuse, OwnerOperationsFromAnotherThreadThrow) {
    const OwnerOnlyRow Rows[] = {
        {"Start", [](TVelmora2& P) { P.Start(); }},
        {"Stop", [](TVelmora2& P) { P.Stop(); }},
        {"TerminateAllThreads", [](TVelmora2& P) { P.TerminateAllThreads(); }},
        {"AddWork",
         [](TVelmora2& P) {
             TCounted Item;
             P.AddWork(&Item);
         }},
        {"Clear", [](TVelmora2& P) { P.Clear(); }},
        {"CheckIncomingMessages", [](TVelmora2& P) { P.CheckIncomingMessages(); }},
        {"CheckIncomingResults", [](TVelmora2& P) { P.CheckIncomingResults(); }},
    };
    for (const OwnerOnlyRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        std::string Message;
        std::thread Other([&] {
            try {
                Row.Call(*Pool);
            } catch (const std::logic_error& Error) {
                Message = Error.what();
            }
        });
        Other.join();
        EXPECT_NE(Message.find(Row.Name), std::string::npos) << Message;
    }
    EXPECT_FALSE(Pool->Active());
    EXPECT_EQ(Pool->WorkLeft(), 0);
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
}

// Stop from a worker callback would wait for the worker itself.
TEST_F(Misuse, WorkerCallbackCallingStopGetsAnErrorNotAHang) {
    std::atomic<bool> Refused{false};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*&, TObject*&) {
        try {
            Pool->Stop();
        } catch (const std::logic_error&) {
            Refused = true;
        }
    });
    Pool->AddWork(new TCounted);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_TRUE(Refused);
    EXPECT_TRUE(Pool->Active());
}

// Handlers run on the owner's thread, so they may use the pool, drains
// included; each queued object is still handed out at most once.
class HandlerReentry : public test::DrainTest {};

TEST_P(HandlerReentry, HandlerMayDrainAgain) {
    std::vector<std::int32_t> Seen;
    SetHandler([&](TObject*, TObject*& Obj) {
        Seen.push_back(IDOf(Obj));
        if (Seen.size() == 1) RunDrain();
    });
    for (int ID = 1; ID <= 3; ++ID) Queue().Add(new TCounted(ID));
    RunDrain();
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_P(HandlerReentry, HandlerMayClearThePool) {
    std::vector<std::int32_t> Seen;
    SetHandler([&](TObject*, TObject*& Obj) {
        Seen.push_back(IDOf(Obj));
        Pool->Clear();
    });
    for (int ID = 1; ID <= 3; ++ID) Queue().Add(new TCounted(ID));
    RunDrain();
    EXPECT_EQ(Seen, std::vector<std::int32_t>{1});
    EXPECT_EQ(Queue().Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothDrains, HandlerReentry, test::EachDrain, test::DrainName);

// Even Stop and Start, while the workers keep sending.
TEST_F(Misuse, HandlerMayStopAndRestartThePool) {
    int Handled = 0;
    Pool->SetThreadWorkerCallback(
        [](TVelmoraThread* Thread, TObject*, TObject*&, TObject*&) { Thread->SendMessage(new TCounted); });
    Pool->SetThreadMessage([&](TObject*, TObject*&) {
        ++Handled;
        Pool->Stop();
        EXPECT_FALSE(Pool->Active());
        Pool->Start();
    });
    for (int I = 0; I < 3; ++I) Pool->AddWork(new TCounted(I));
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Handled == 3 && Pool->WorkFinished(); }));
    EXPECT_TRUE(Pool->Active());
}

// Destroying the pool from inside one of its handlers: the drain notices and
// returns without touching the pool again; everything is freed.
class DestroyInHandler : public test::DrainTest {};

TEST_P(DestroyInHandler, EndsTheDrainAndFreesEverything) {
    int Handled = 0;
    SetHandler([&](TObject*, TObject*&) {
        ++Handled;
        Pool.reset();
    });
    for (int I = 0; I < 3; ++I) Queue().Add(new TCounted(I));
    TVelmora2* Raw = Pool.get();
    Kind().Run(*Raw);
    EXPECT_EQ(Handled, 1);
    EXPECT_EQ(Pool, nullptr);
    EXPECT_EQ(Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothDrains, DestroyInHandler, test::EachDrain, test::DrainName);

// A callback that never looks at Terminated: Stop waits for it to return and
// then ends the pool normally.
TEST_F(Misuse, StopWaitsForACallbackThatIgnoresTerminated) {
    TGate Release;
    std::atomic<TVelmoraThread*> Busy{nullptr};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*& Results) {
        Busy = Thread;
        Release.Wait();
        Results = new TCounted;
    });
    Pool->AddWork(new TCounted);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Busy.load() != nullptr; }));
    // Opens the gate only once Stop has told the worker to stop, so Stop is
    // certainly waiting for a callback that does not know.
    std::thread Releaser([&] {
        WaitUntil([&] { return Busy.load()->Terminated(); });
        Release.Open();
    });
    Pool->Stop();
    Releaser.join();
    EXPECT_FALSE(Pool->Active());
    EXPECT_EQ(Pool->ResultMessageQueue.Count(), 1);  // the marker; the result was freed
}

// Destroying the pool from a worker callback: the other workers are stopped
// and waited for; the calling worker ends after its callback returns, queuing
// nothing, and frees its item and result as the flags say.
TEST_F(Misuse, WorkerCallbackMayDestroyThePool) {
    Pool->SetThreadCountManual(2);
    std::atomic<bool> Destroyed{false};
    TGate OwnerDone;  // the owner must be done with the pool first
    TVelmora2* Raw = Pool.release();
    Raw->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        if (static_cast<TCounted*>(Data)->ID == 0) {
            OwnerDone.Wait();
            delete Raw;
            Thread->SendMessage(new TCounted);  // nobody will read it: freed
            Results = new TCounted;
            Destroyed = true;
        }
    });
    for (int I = 0; I < 5; ++I) Raw->AddWork(new TCounted(I));
    Raw->Start();
    OwnerDone.Open();
    ASSERT_TRUE(WaitUntil([&] { return Destroyed && Alive() == 0; }));
}

}  // namespace
}  // namespace velmora
