// Calls the pool refuses, calls it allows from inside its own handlers, and
// the ways of ending it that must neither hang nor corrupt anything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "DrainKinds.h"
#include "PoolFixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::IDOf;
using test::TCounted;
using test::TGate;
using test::WaitUntil;

using Misuse = test::PoolTest;

// Every operation that is the owner's only (they touch the unlocked counter,
// the workers' list, the handlers): from any other thread, a worker callback
// included, it throws std::logic_error naming itself and changes nothing.
// Overloads have a row each.
struct OwnerOnlyRow {
    const char* Operation;  // as the error names it
    const char* Overload;   // for the trace
    std::function<void(TVelmora2&)> Call;
};

// A task that does nothing, for the row of AddTask.
class TNoopTask final : public TTaskItem {
public:
    TSettled Run(TVelmoraThread&) noexcept override { return TSettled::Done; }
    void Settle(TSettled) override {}
};

const OwnerOnlyRow OwnerOnlyRows[] = {
    {"Start", "", [](TVelmora2& P) { P.Start(); }},
    {"Stop", "", [](TVelmora2& P) { P.Stop(); }},
    {"TerminateAllThreads", "", [](TVelmora2& P) { P.TerminateAllThreads(); }},
    {"AddWork", "(TObject*)",
     [](TVelmora2& P) {
         auto Item = std::make_unique<TCounted>(20);
         if (P.AddWork(Item.get())) (void)Item.release();  // the pool's now, wrongly
     }},
    {"AddWork", "(unique_ptr)", [](TVelmora2& P) { P.AddWork(std::make_unique<TCounted>(21)); }},
    {"AddTask", "", [](TVelmora2& P) { P.AddTask(std::make_unique<TNoopTask>()); }},
    {"Clear", "", [](TVelmora2& P) { P.Clear(); }},
    {"CancelAll", "", [](TVelmora2& P) { P.CancelAll(); }},
    {"Withdraw", "", [](TVelmora2& P) { P.Withdraw([](const TObject&) { return true; }); }},
    {"Statistics", "", [](TVelmora2& P) { (void)P.Statistics(); }},
    {"CheckIncomingMessages", "()", [](TVelmora2& P) { P.CheckIncomingMessages(); }},
    {"CheckIncomingMessages", "(bounded)", [](TVelmora2& P) { P.CheckIncomingMessages(10, 1h); }},
    {"CheckIncomingResults", "()", [](TVelmora2& P) { P.CheckIncomingResults(); }},
    {"CheckIncomingResults", "(bounded)", [](TVelmora2& P) { P.CheckIncomingResults(10, 1h); }},
    {"CheckIncoming", "(bounded)", [](TVelmora2& P) { P.CheckIncoming(10, 1h); }},
    {"SetWakeUpCallback", "",
     [](TVelmora2& P) {
         P.SetWakeUpCallback(
             [](TObject*) { ADD_FAILURE() << "a wake-up callback set off the owner's thread ran"; });
     }},
    {"WaitForIncoming", "", [](TVelmora2& P) { (void)P.WaitForIncoming(1ms); }},
    {"WaitUntilFinished", "", [](TVelmora2& P) { (void)P.WaitUntilFinished(1ms); }},
    {"WaitForIncoming", "(linger)", [](TVelmora2& P) { (void)P.WaitForIncoming(1ms, 1ms); }},
};

// What the owner can see of the pool; read on the owner's thread.
struct TPoolState {
    bool Active;
    std::intptr_t WorkLeft;
    std::int32_t Work, Messages, Results;  // queued
    std::int32_t Queued, Running, Workers;
    std::uint64_t Done, Errors, Cancelled;
    std::int32_t Handled;  // objects the owner's handlers were given
    bool operator==(const TPoolState&) const = default;
};
void PrintTo(const TPoolState& S, std::ostream* Out) {
    *Out << "active " << S.Active << ", work left " << S.WorkLeft << ", queued " << S.Work << "/"
         << S.Messages << "/" << S.Results << ", statistics " << S.Queued << " queued " << S.Running
         << " running " << S.Workers << " workers " << S.Done << " done " << S.Errors << " errors "
         << S.Cancelled << " cancelled, handled " << S.Handled;
}

// A worker held inside its callback, running the calls the owner hands it,
// one at a time, until Finish.
class TCallbackServer {
public:
    // Worker's side, from its callback.
    void Serve() {
        std::unique_lock Lock(FLock);
        FServing = true;
        FChanged.notify_all();
        while (FChanged.wait_for(Lock, test::DefaultDeadline, [this] { return FCall || FFinished; }) &&
               !FFinished) {
            // Outside the lock, so that a call that blocks cannot block the owner too.
            const std::function<void()> Call = FCall;
            Lock.unlock();
            Call();
            Lock.lock();
            FCall = nullptr;
            FChanged.notify_all();
        }
    }
    // Owner's side: true once the worker serves.
    bool WaitServing() {
        std::unique_lock Lock(FLock);
        return FChanged.wait_for(Lock, test::DefaultDeadline, [this] { return FServing; });
    }
    // Owner's side: runs Call on the worker; false when it did not return in time.
    bool Run(std::function<void()> Call) {
        std::unique_lock Lock(FLock);
        FCall = std::move(Call);
        FChanged.notify_all();
        return FChanged.wait_for(Lock, test::DefaultDeadline, [this] { return !FCall; });
    }
    // Lets the worker's callback return, now or once it starts serving.
    void Finish() {
        {
            std::lock_guard Lock(FLock);
            FFinished = true;
        }
        FChanged.notify_all();
    }

private:
    std::mutex FLock;  // guards the three below
    std::condition_variable FChanged;
    std::function<void()> FCall;  // the call to run, until it has returned
    bool FServing = false;
    bool FFinished = false;
};

// Where the rows are called from, against which pool.
struct OwnerOnlyCase {
    const char* Name;
    bool Running;     // false: stopped, with work queued; true: a worker holds an item
    bool FromWorker;  // the calls come from that worker's callback, not a thread of their own
};
void PrintTo(const OwnerOnlyCase& Case, std::ostream* Out) { *Out << Case.Name; }

class OwnerOnly : public test::PoolTest, public testing::WithParamInterface<OwnerOnlyCase> {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadWorkerCallback([this](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            if (IDOf(Data) == 0) Server.Serve();
            Results = new TCounted(IDOf(Data));
        });
        Pool->SetThreadMessage([this](TObject*, TObject*&) { ++Handled; });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Handled; });
        Pool->SetWakeUpCallback([this](TObject*) { OwnerWakeUps.fetch_add(1); });
    }

    TPoolState State() const {
        const TVelmoraStatistics Statistics = Pool->Statistics();
        return {Pool->Active(),
                Pool->WorkLeft(),
                Pool->WorkMessageQueue.Count(),
                Pool->MessageQueue.Count(),
                Pool->ResultMessageQueue.Count(),
                Statistics.Queued,
                Statistics.Running,
                Statistics.Workers,
                Statistics.Done,
                Statistics.Errors,
                Statistics.Cancelled,
                Handled};
    }

    // The callbacks' state outlives the pool, which TearDown destroys.
    TCallbackServer Server;
    std::int32_t Handled = 0;  // owner's thread only
    std::atomic<std::int32_t> OwnerWakeUps{0};
};

TEST_P(OwnerOnly, EveryCallThrowsNamingItselfAndChangesNothing) {
    for (std::int32_t ID = 0; ID < 3; ++ID) Pool->AddWork(new TCounted(ID));
    Pool->MessageQueue.Add(new TCounted(10));
    Pool->ResultMessageQueue.Add(new TCounted(11));
    if (GetParam().Running) {
        Pool->Start();
        ASSERT_TRUE(Server.WaitServing());
    }
    for (const OwnerOnlyRow& Row : OwnerOnlyRows) {
        SCOPED_TRACE(std::string(Row.Operation) + Row.Overload);
        const TPoolState Before = State();
        std::string Message = "returned";
        auto Attempt = [&] {
            try {
                Row.Call(*Pool);
            } catch (const std::logic_error& Error) {
                Message = Error.what();
            } catch (...) {
                Message = "threw something else";
            }
        };
        if (GetParam().FromWorker)
            ASSERT_TRUE(Server.Run(Attempt)) << "the call did not return";
        else
            std::thread(Attempt).join();
        EXPECT_NE(Message.find(Row.Operation), std::string::npos) << Message;
        EXPECT_EQ(State(), Before);
    }

    // The pool goes on as if nothing had been called: every object reaches
    // the owner's handlers, and the owner's wake-up callback is still set.
    Server.Finish();
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished() && Handled == 5; }));
    EXPECT_TRUE(WaitUntil([&] { return OwnerWakeUps > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Callers, OwnerOnly,
                         testing::Values(OwnerOnlyCase{"OtherThreadStoppedPool", false, false},
                                         OwnerOnlyCase{"OtherThreadRunningPool", true, false},
                                         OwnerOnlyCase{"WorkerCallback", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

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

// The same handler, which then throws: the exception reaches the drain's
// caller, and the drain touches the freed pool neither on its way out nor
// afterwards. The handler took the object it was given.
TEST_P(DestroyInHandler, ThenThrowingLeavesThePoolUntouchedOnTheWayOut) {
    SetHandler([&](TObject*, TObject*& Obj) {
        delete std::exchange(Obj, nullptr);
        Pool.reset();
        throw std::runtime_error("after the pool went");
    });
    for (int I = 0; I < 3; ++I) Queue().Add(new TCounted(I));
    TVelmora2* Raw = Pool.get();
    EXPECT_THROW(Kind().Run(*Raw), std::runtime_error);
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

// A worker callback that destroyed its pool and then goes on using its
// worker: it touches the pool no more. The item counts as cancelled (there
// is nobody to report to), so follow-up work is refused, as for any
// cancelled item.
struct AfterDestroyRow {
    const char* Name;
    std::function<void(TVelmoraThread&)> Call;
};
void PrintTo(const AfterDestroyRow& Row, std::ostream* Out) { *Out << Row.Name; }

const AfterDestroyRow AfterDestroyRows[] = {
    {"AddWork", [](TVelmoraThread& T) { EXPECT_FALSE(T.AddWork(std::make_unique<TCounted>(7))); }},
    {"AddWorkRaw",
     [](TVelmoraThread& T) {
         auto Item = std::make_unique<TCounted>(8);
         EXPECT_FALSE(T.AddWork(Item.get()));  // refused: still ours
     }},
    {"AddTask", [](TVelmoraThread& T) { EXPECT_FALSE(T.AddTask(std::make_unique<TNoopTask>())); }},
    {"Cancelled", [](TVelmoraThread& T) { EXPECT_TRUE(T.Cancelled()); }},
    {"SendMessage", [](TVelmoraThread& T) { T.SendMessage(std::make_unique<TCounted>(9)); }},
};

class WorkerAfterDestroy : public test::PoolTest, public testing::WithParamInterface<AfterDestroyRow> {};

TEST_P(WorkerAfterDestroy, TouchesThePoolNoMore) {
    std::atomic<bool> Done{false};
    TGate OwnerDone;
    TVelmora2* Raw = Pool.release();
    Raw->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*&) {
        OwnerDone.Wait();
        delete Raw;
        GetParam().Call(*Thread);
        Done = true;
    });
    Raw->AddWork(new TCounted(0));
    Raw->Start();
    OwnerDone.Open();
    ASSERT_TRUE(WaitUntil([&] { return Done && Alive() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Calls, WorkerAfterDestroy, testing::ValuesIn(AfterDestroyRows),
                         [](const testing::TestParamInfo<AfterDestroyRow>& Row) { return Row.param.Name; });

}  // namespace
}  // namespace velmora
