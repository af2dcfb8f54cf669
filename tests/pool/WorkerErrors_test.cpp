// Exceptions from the worker callback: with an error handler they reach the
// owner, each with its item, in the same drain that counts the item done;
// without one they are dropped as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "PoolFixture.h"

namespace velmora {
namespace {

using test::TCounted;
using test::WaitUntil;

std::string MessageOf(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        return E.what();
    }
}

class WorkerErrors : public test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Pool->SetThreadCountManual(2);
        // Odd items throw, after setting a result; even ones succeed.
        Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            const std::int32_t ID = static_cast<TCounted*>(Data)->ID;
            Results = new TCounted(ID);
            if (ID % 2 == 1) throw std::runtime_error("item " + std::to_string(ID) + " failed");
        });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*& Results) {
            ResultIDs.push_back(static_cast<TCounted*>(Results)->ID);
        });
    }
    void RecordErrors() {
        Pool->SetThreadErrorCallback([this](TObject*, const std::exception_ptr& Error, TObject*& Data) {
            ErrorIDs.push_back(static_cast<TCounted*>(Data)->ID);
            Messages.push_back(MessageOf(Error));
            WorkLeftAtError.push_back(Pool->WorkLeft());
        });
    }
    void RunItems(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
        Pool->Start();
        ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    }
    std::vector<std::int32_t> ErrorIDs;
    std::vector<std::string> Messages;
    std::vector<std::intptr_t> WorkLeftAtError;
};

TEST_F(WorkerErrors, EveryErrorReachesTheHandlerWithItsItem) {
    RecordErrors();
    RunItems(10);
    std::sort(ErrorIDs.begin(), ErrorIDs.end());
    EXPECT_EQ(ErrorIDs, (std::vector<std::int32_t>{1, 3, 5, 7, 9}));
    EXPECT_EQ(ResultIDs.size(), 10u) << "a result set before the throw is still queued";
    ASSERT_EQ(Messages.size(), 5u);
    for (const std::string& Message : Messages) EXPECT_NE(Message.find("failed"), std::string::npos);
    EXPECT_EQ(Pool->Statistics().Errors, 5u);
}

// The error travels with the item's marker: a drain that counts the item done
// has handled its error, so WorkFinished() after a drain still means that
// every error was seen.
TEST_F(WorkerErrors, AnItemCountedDoneHasHadItsErrorHandled) {
    RecordErrors();
    for (std::int32_t ID = 0; ID < 200; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    // Small drains, so that one often ends right after a marker.
    ASSERT_TRUE(WaitUntil([&] {
        Pool->CheckIncomingResults(1, std::chrono::hours(1));
        return Pool->WorkFinished();
    }));
    EXPECT_EQ(ErrorIDs.size(), 100u) << "WorkFinished came true before every error was handled";
}

TEST_F(WorkerErrors, WithoutAHandlerErrorsAreDropped) {
    RunItems(10);
    EXPECT_EQ(ResultIDs.size(), 10u);
    EXPECT_TRUE(ErrorIDs.empty());
    EXPECT_EQ(Pool->Statistics().Errors, 5u) << "dropped, but counted";
}

// An error handler set while the workers run is not a silent trap: the
// errors thrown after it was set reach it, and once it is unset they are
// dropped again.
TEST_F(WorkerErrors, AHandlerSetWhileRunningTakesEffectAtOnce) {
    RunItems(2);  // the workers are running, with no handler
    RecordErrors();
    for (std::int32_t ID = 11; ID < 20; ID += 2) Pool->AddWork(std::make_unique<TCounted>(ID));
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    std::sort(ErrorIDs.begin(), ErrorIDs.end());
    EXPECT_EQ(ErrorIDs, (std::vector<std::int32_t>{11, 13, 15, 17, 19}));

    Pool->SetThreadErrorCallback({});
    for (std::int32_t ID = 21; ID < 30; ID += 2) Pool->AddWork(std::make_unique<TCounted>(ID));
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    EXPECT_EQ(ErrorIDs.size(), 5u);
    EXPECT_EQ(Pool->Statistics().Errors, 11u) << "thrown: one before the handler, five with it, five after";
}

TEST_F(WorkerErrors, AHandlerUnsetBeforeTheDrainDropsTheErrorAndFreesTheItem) {
    RecordErrors();
    Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 3; }));  // marker, error, result
    Pool->SetThreadErrorCallback({});
    Pool->CheckIncomingResults();
    EXPECT_TRUE(Pool->WorkFinished());
    EXPECT_TRUE(ErrorIDs.empty());
}

// Who frees the item that went with an error: the pool when AutoFreeErrors is
// on and it owned the item, unless the handler kept it; otherwise whoever
// owned it. The fixture proves that nothing leaks and nothing is freed twice.
struct ErrorOwnershipRow {
    const char* Name;
    bool AutoFreeData;
    bool AutoFreeErrors;
    bool HandlerKeeps;
    bool ItemAliveAfter;
};
void PrintTo(const ErrorOwnershipRow& Row, std::ostream* Out) { *Out << Row.Name; }

class ErrorOwnership : public WorkerErrors, public testing::WithParamInterface<ErrorOwnershipRow> {};

TEST_P(ErrorOwnership, TheItemIsFreedOnceByItsOwner) {
    const ErrorOwnershipRow& Row = GetParam();
    Pool->SetAutoFreeData(Row.AutoFreeData);
    Pool->SetAutoFreeErrors(Row.AutoFreeErrors);
    std::unique_ptr<TObject> KeptByHandler;
    Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr&, TObject*& Data) {
        if (Row.HandlerKeeps) KeptByHandler.reset(std::exchange(Data, nullptr));
    });
    auto* Item = new TCounted(1);
    Pool->AddWork(Item);
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Pool->WorkFinished(); }));
    Pool->Stop();
    EXPECT_EQ(Alive(), Row.ItemAliveAfter ? 1 : 0);
    // Whoever owns it now frees it; the fixture then proves it went once.
    if (Row.ItemAliveAfter && !Row.HandlerKeeps) delete Item;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorOwnership,
                         testing::Values(ErrorOwnershipRow{"PoolFreesIt", true, true, false, false},
                                         ErrorOwnershipRow{"HandlerKeepsIt", true, true, true, true},
                                         ErrorOwnershipRow{"AutoFreeErrorsOff", true, false, false, true},
                                         ErrorOwnershipRow{"NotThePoolsItem", false, true, false, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WorkerErrors, AThrowingErrorHandlerEndsTheDrainAndLeavesTheRest) {
    Pool->SetThreadErrorCallback(
        [](TObject*, const std::exception_ptr& Error, TObject*&) { std::rethrow_exception(Error); });
    Pool->SetThreadCountManual(1);
    Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->AddWork(std::make_unique<TCounted>(2));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->ResultMessageQueue.Count() == 5; }));
    // Marker 1, error 1, result 1, marker 2, result 2: the drain stops at
    // the error, which the handler was given (its item is not freed).
    TObject* Item1 = nullptr;
    Pool->SetThreadErrorCallback([&](TObject*, const std::exception_ptr& Error, TObject*& Data) {
        Item1 = Data;
        std::rethrow_exception(Error);
    });
    EXPECT_THROW(Pool->CheckIncomingResults(), std::runtime_error);
    EXPECT_EQ(Pool->ResultMessageQueue.Count(), 3);
    Pool->CheckIncomingResults();
    EXPECT_TRUE(Pool->WorkFinished());
    delete Item1;
}

// A run of failing items must not break a frame budget: each error uses up
// the bounded drain's budget like a result, and a result its item left
// behind comes with it.
TEST_F(WorkerErrors, ABoundedDrainCountsErrorsAgainstItsBudget) {
    RecordErrors();
    Pool->SetThreadWorkerCallback(
        [](TVelmoraThread*, TObject*, TObject*&, TObject*&) { throw std::runtime_error("failed"); });
    constexpr std::int32_t Items = 200;
    for (std::int32_t ID = 0; ID < Items; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == Items; }));

    EXPECT_TRUE(Pool->CheckIncomingResults(5, std::chrono::hours(1)));
    EXPECT_EQ(ErrorIDs.size(), 5u);
    EXPECT_TRUE(Pool->CheckIncomingResults(1000, std::chrono::nanoseconds(0)));
    EXPECT_EQ(ErrorIDs.size(), 6u) << "a spent time budget lets one error through";
    Pool->CheckIncomingResults();
    EXPECT_EQ(ErrorIDs.size(), static_cast<std::size_t>(Items));
    EXPECT_TRUE(Pool->WorkFinished());
}

TEST_F(WorkerErrors, ABoundedDrainHandsOutAnErrorWithItsItemsResult) {
    RecordErrors();
    Pool->SetThreadCountManual(1);
    for (std::int32_t ID = 0; ID < 4; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Pool->Statistics().Done == 4; }));
    // Item 0 succeeds, item 1 throws after setting a result: one object for
    // the first call, and the second call's error brings its result along.
    EXPECT_TRUE(Pool->CheckIncomingResults(1, std::chrono::hours(1)));
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(ErrorIDs.empty());
    EXPECT_TRUE(Pool->CheckIncomingResults(1, std::chrono::hours(1)));
    EXPECT_EQ(ErrorIDs, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(ResultIDs, (std::vector<std::int32_t>{0, 1}));
    Pool->CheckIncomingResults();
    EXPECT_TRUE(Pool->WorkFinished());
}

}  // namespace
}  // namespace velmora
