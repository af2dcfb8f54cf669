// The worker's loop, seen through a pool with one worker.
#include <velmora/pool/VelmoraThread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::TGate;
using test::WaitUntil;

class Worker : public test::PoolTest {
protected:
    // Pops everything in the result queue: markers as -1, results by ID.
    std::vector<std::int32_t> TakeResultQueue() {
        std::vector<std::int32_t> Seen;
        while (TObject* Item = Pool->ResultMessageQueue.Pop()) {
            if (auto* Counted = dynamic_cast<TCounted*>(Item)) {
                Seen.push_back(Counted->ID);
            } else {
                EXPECT_NE(dynamic_cast<TProgress*>(Item), nullptr);
                Seen.push_back(-1);
            }
            delete Item;
        }
        return Seen;
    }
};

constexpr std::int32_t Marker = -1;

TEST_F(Worker, QueuesEachItemsMarkerBeforeItsResult) {
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    for (int ID = 0; ID < 4; ++ID) Pool->AddWork(new TCounted(ID));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 8; }));
    Pool->Stop();
    EXPECT_EQ(TakeResultQueue(), (std::vector<std::int32_t>{Marker, 0, Marker, 1, Marker, 2, Marker, 3}));
}

// What one pass leaves behind, for each way a worker callback can treat its
// item. The item is followed by a sentinel item: once the worker has reached
// the sentinel, the first item's pass has run to its end.
enum class TCallback { None, Plain, KeepsData, NoResult, ThrowsAfterResult, ThrowsBeforeResult };

struct PassRow {
    const char* Name;
    TCallback Callback;
    bool AutoFreeData;
    bool ReportProgress;
    bool ItemFreed;
    bool ResultQueued;
};

void PrintTo(const PassRow& Row, std::ostream* Out) { *Out << Row.Name; }

class WorkerPass : public Worker, public testing::WithParamInterface<PassRow> {};

TEST_P(WorkerPass, LeavesItemAndResultAsTheFlagsSay) {
    const PassRow& Row = GetParam();
    constexpr std::int32_t Sentinel = 99;
    TObject* KeptItem = nullptr;  // written by the worker, read after Stop
    std::atomic<bool> SentinelReached{false};

    if (Row.Callback != TCallback::None) {
        Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            if (static_cast<TCounted*>(Data)->ID == Sentinel) {
                SentinelReached = true;
                return;
            }
            switch (Row.Callback) {
                case TCallback::KeepsData:
                    KeptItem = Data;
                    Data = nullptr;
                    Results = new TCounted(1);
                    break;
                case TCallback::NoResult: break;
                case TCallback::ThrowsAfterResult:
                    Results = new TCounted(1);
                    throw std::runtime_error("after");
                case TCallback::ThrowsBeforeResult: throw std::runtime_error("before");
                default: Results = new TCounted(1);
            }
        });
    }
    Pool->SetAutoFreeData(Row.AutoFreeData);
    Pool->SetReportProgress(Row.ReportProgress);
    auto* Item = new TCounted(0);
    auto* SentinelItem = new TCounted(Sentinel);
    Pool->AddWork(Item);
    Pool->AddWork(SentinelItem);
    Pool->Start();

    if (Row.Callback == TCallback::None) {
        // Without a callback the sentinel cannot signal: its marker can.
        ASSERT_TRUE(Row.ReportProgress);
        ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 2; }));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return SentinelReached.load(); }));
    }
    Pool->Stop();

    const std::vector<std::int32_t> Queued = TakeResultQueue();
    std::vector<std::int32_t> Expected;
    if (Row.ReportProgress) Expected.push_back(Marker);
    if (Row.ResultQueued) Expected.push_back(1);
    if (Row.ReportProgress) Expected.push_back(Marker);  // the sentinel's
    EXPECT_EQ(Queued, Expected);

    // Queued results were freed above; the sentinel goes as AutoFreeData says.
    EXPECT_EQ(Alive(), (Row.ItemFreed ? 0 : 1) + (Row.AutoFreeData ? 0 : 1));
    if (!Row.ItemFreed) delete (KeptItem != nullptr ? KeptItem : Item);
    if (!Row.AutoFreeData) delete SentinelItem;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerPass,
    testing::Values(
        // Name                        Callback                         AutoFreeData Progress Freed  Result
        PassRow{"NoCallback",          TCallback::None,                 true,        true,    true,  false},
        PassRow{"NoCallbackKeepData",  TCallback::None,                 false,       true,    false, false},
        PassRow{"Plain",               TCallback::Plain,                true,        true,    true,  true},
        PassRow{"PlainNoAutoFree",     TCallback::Plain,                false,       true,    false, true},
        PassRow{"NoProgress",          TCallback::Plain,                true,        false,   true,  true},
        PassRow{"KeepsData",           TCallback::KeepsData,            true,        true,    false, true},
        PassRow{"NoResult",            TCallback::NoResult,             true,        true,    true,  false},
        PassRow{"ThrowsAfterResult",   TCallback::ThrowsAfterResult,    true,        true,    true,  true},
        PassRow{"ThrowsBeforeResult",  TCallback::ThrowsBeforeResult,   true,        true,    true,  false}),
    [](const testing::TestParamInfo<PassRow>& Info) { return std::string(Info.param.Name); });
// clang-format on

// Stop while the callback works: the callback finishes, the marker is queued,
// the result is not; it is freed (AutoFreeResults) or left to nobody; then
// the finished callback runs.
class StopDuringCallback : public Worker, public testing::WithParamInterface<bool> {};

TEST_P(StopDuringCallback, QueuesTheMarkerButNotTheResult) {
    const bool AutoFreeResults = GetParam();
    Pool->SetAutoFreeResults(AutoFreeResults);
    TGate Entered;
    TObject* Made = nullptr;  // written by the worker, read after Stop
    std::atomic<int> Finished{0};
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*&, TObject*& Results) {
        Entered.Open();
        WaitUntil([&] { return Thread->Terminated(); });
        Made = Results = new TCounted(7);
    });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject*) { ++Finished; });
    Pool->AddWork(new TCounted(0));
    Pool->Start();
    ASSERT_TRUE(Entered.Wait());
    Pool->Stop();

    EXPECT_EQ(TakeResultQueue(), std::vector<std::int32_t>{Marker});
    EXPECT_EQ(Finished, 1);
    EXPECT_EQ(Alive(), AutoFreeResults ? 0 : 1);
    if (!AutoFreeResults) delete Made;
}

INSTANTIATE_TEST_SUITE_P(AutoFreeResults, StopDuringCallback, testing::Bool());

TEST_F(Worker, StartCallbackThatThrowsEndsTheWorkerBeforeAnyWork) {
    std::atomic<int> Started{0}, Worked{0}, Finished{0};
    Pool->SetThreadStartCallback([&](TVelmoraThread*, TObject*) {
        ++Started;
        throw std::runtime_error("start");
    });
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*&, TObject*&) { ++Worked; });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject*) { ++Finished; });
    Pool->AddWork(new TCounted);
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Started == 1; }));
    Pool->Stop();
    EXPECT_EQ(Worked, 0);
    EXPECT_EQ(Finished, 0);
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 1);
}

TEST_F(Worker, FinishedCallbackThatThrowsIsDropped) {
    std::atomic<int> Started{0}, Finished{0};
    Pool->SetThreadStartCallback([&](TVelmoraThread*, TObject*) { ++Started; });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject*) {
        ++Finished;
        throw std::runtime_error("finished");
    });
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Started == 1; }));
    Pool->Stop();
    EXPECT_EQ(Finished, 1);
}

TEST_F(Worker, CallbacksGetTheParametersAndMessagesReachTheOwner) {
    auto* Parameters = new TCounted(5);
    Pool->Parameters = Parameters;  // freed by the pool (AutoFreeParameters)
    std::atomic<TObject*> SeenAtStart{nullptr}, SeenInWork{nullptr}, SeenAtFinish{nullptr};
    Pool->SetThreadStartCallback([&](TVelmoraThread*, TObject* P) { SeenAtStart = P; });
    Pool->SetThreadFinishedCallback([&](TVelmoraThread*, TObject* P) { SeenAtFinish = P; });
    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject* P, TObject*& Data, TObject*&) {
        SeenInWork = P;
        Thread->SendMessage(nullptr);  // ignored
        Thread->SendMessage(new TCounted(static_cast<TCounted*>(Data)->ID));
    });
    RecordHandledIDs();
    Pool->AddWork(new TCounted(3));
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished() && MessageIDs.size() == 1; }));
    Pool->Stop();
    EXPECT_EQ(MessageIDs, std::vector<std::int32_t>{3});
    EXPECT_EQ(Pool->MessageQueue.Count(), 0);
    EXPECT_EQ(SeenAtStart.load(), Parameters);
    EXPECT_EQ(SeenInWork.load(), Parameters);
    EXPECT_EQ(SeenAtFinish.load(), Parameters);
}

// A null that reaches the work queue past AddWork is taken as "empty": the
// worker never hands it to the callback, never counts it, and does not stall
// on it while real work waits behind it.
TEST_F(Worker, SkipsNullsQueuedAmongTheWork) {
    std::atomic<std::int32_t> NullsSeen{0};
    Pool->SetThreadCountManual(2);
    Pool->SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*& Data, TObject*&) {
        if (Data == nullptr) ++NullsSeen;
    });
    Pool->Start();
    for (std::int32_t I = 0; I < 50; ++I) {
        Pool->WorkMessageQueue.Add(nullptr);
        Pool->AddWork(new TCounted(I));
    }
    EXPECT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(NullsSeen, 0);
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
}

}  // namespace
}  // namespace velmora
