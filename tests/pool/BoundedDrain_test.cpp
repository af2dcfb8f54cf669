// Bounded drains: they hand out no more than their item budget, stop once
// their time budget has passed, never split a marker from its result, and
// fail like the full drains.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <velmora/pool/internal/WorkError.h>
#include "DrainKinds.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::DrainName;
using test::IDOf;
using test::TCounted;

constexpr auto NoTimeLimit = std::chrono::hours(1);

class BoundedDrainTest : public test::DrainTest {};

TEST_P(BoundedDrainTest, HandsOutAtMostMaxItemsAndSaysWhatIsLeft) {
    for (std::int32_t ID = 0; ID < 10; ++ID) Queue().Add(new TCounted(ID));
    std::vector<std::int32_t> Seen;
    SetHandler([&](TObject*, TObject*& Obj) { Seen.push_back(IDOf(Obj)); });

    EXPECT_TRUE(RunBoundedDrain(4, NoTimeLimit));
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(Queue().Count(), 6);
    EXPECT_TRUE(RunBoundedDrain(0, NoTimeLimit)) << "a budget of none hands out nothing";
    EXPECT_EQ(Seen.size(), 4u);
    EXPECT_FALSE(RunBoundedDrain(100, NoTimeLimit));
    EXPECT_EQ(Seen.size(), 10u);
    EXPECT_EQ(Queue().Count(), 0);
}

// The time budget is read after each handler: a spent budget still lets one
// object through, and then stops.
TEST_P(BoundedDrainTest, AnExhaustedTimeBudgetStopsAfterOneObject) {
    for (std::int32_t ID = 0; ID < 3; ++ID) Queue().Add(new TCounted(ID));
    std::int32_t Handed = 0;
    SetHandler([&](TObject*, TObject*&) { ++Handed; });
    EXPECT_TRUE(RunBoundedDrain(100, 0ns));
    EXPECT_EQ(Handed, 1);
    EXPECT_EQ(Queue().Count(), 2);
}

TEST_P(BoundedDrainTest, AThrowingHandlerEndsItAsTheFullDrainDoes) {
    for (std::int32_t ID = 0; ID < 3; ++ID) Queue().Add(new TCounted(ID));
    TObject* Thrown = nullptr;
    SetHandler([&](TObject*, TObject*& Obj) {
        Thrown = Obj;
        throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(RunBoundedDrain(10, NoTimeLimit), std::runtime_error);
    EXPECT_EQ(Queue().Count(), 2) << "the rest stays queued";
    EXPECT_EQ(Alive(), 3) << "the object handed to the handler is not freed";
    delete Thrown;
}

TEST_P(BoundedDrainTest, NegativeLimitsAreRefused) {
    Queue().Add(new TCounted(0));
    EXPECT_THROW(RunBoundedDrain(-1, NoTimeLimit), std::invalid_argument);
    EXPECT_THROW(RunBoundedDrain(1, -1ns), std::invalid_argument);
    EXPECT_EQ(Queue().Count(), 1);
}

TEST_P(BoundedDrainTest, AHandlerThatDestroysThePoolEndsIt) {
    Queue().Add(new TCounted(0));
    Queue().Add(new TCounted(1));
    TVelmora2* Raw = Pool.get();
    SetHandler([&](TObject*, TObject*&) { Pool.reset(); });
    EXPECT_FALSE(test::DrainKind(Kind()).RunBounded(*Raw, 10, NoTimeLimit));
    EXPECT_EQ(Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothDrains, BoundedDrainTest, test::EachDrain, DrainName);

// The result queue as workers fill it: each item's marker, then its error
// (when its callback threw), then its result. Rows give the queue (M = a
// marker, a digit = a result of that ID, E and a digit = an error of that
// item, e and a digit = the same with its result queued right behind it)
// and the budget. An error uses up the budget like a result; what the
// worker queued in one step with a marker or an error is owed with it, past
// the budget, and markers use up none of it. Handed lists results by ID and
// errors by minus their ID.
struct OwedRow {
    const char* Name;
    const char* Queued;
    std::int32_t MaxItems;
    std::chrono::nanoseconds TimeBudget;
    std::vector<std::int32_t> Handed;
    std::int32_t MarkersCounted;
};
void PrintTo(const OwedRow& Row, std::ostream* Out) { *Out << Row.Name; }

class ResultBudget : public test::PoolTest, public testing::WithParamInterface<OwedRow> {};

TEST_P(ResultBudget, NeverSplitsAMarkerFromItsResult) {
    const OwedRow& Row = GetParam();
    std::int32_t Markers = 0;
    for (const char* C = Row.Queued; *C != '\0'; ++C) {
        if (*C == 'M') {
            Pool->ResultMessageQueue.Add(new TProgress);
            ++Markers;
        } else if (*C == 'E' || *C == 'e') {
            auto* Error = new TWorkError(std::make_exception_ptr(std::runtime_error("failed")),
                                         new TCounted(C[1] - '0'), true);
            Error->ResultFollows = *C == 'e';
            Pool->ResultMessageQueue.Add(Error);
            ++C;
        } else {
            Pool->ResultMessageQueue.Add(new TCounted(*C - '0'));
        }
    }
    for (std::int32_t I = 0; I < Markers; ++I) Pool->AddWork(new TCounted(100 + I));  // counted, as work
    Pool->WorkMessageQueue.Clear();  // the work itself is not run here
    std::vector<std::int32_t> Handed;
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Obj) { Handed.push_back(IDOf(Obj)); });
    Pool->SetThreadErrorCallback(
        [&](TObject*, const std::exception_ptr&, TObject*& Data) { Handed.push_back(-IDOf(Data)); });

    Pool->CheckIncomingResults(Row.MaxItems, Row.TimeBudget);
    EXPECT_EQ(Handed, Row.Handed);
    EXPECT_EQ(Pool->WorkLeft(), Markers - Row.MarkersCounted);
    Pool->CheckIncomingResults();  // the rest, so that everything is freed
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResultBudget,
    testing::Values(OwedRow{"OneResultWithItsMarker", "M1M2M3", 1, NoTimeLimit, {1}, 1},
                    OwedRow{"TwoResultsWithTheirMarkers", "M1M2M3", 2, NoTimeLimit, {1, 2}, 2},
                    OwedRow{"MarkersUseNoBudget", "MMM1M2", 1, NoTimeLimit, {1}, 3},
                    OwedRow{"StopsBeforeTheNextMarker", "0M1", 1, NoTimeLimit, {0}, 0},
                    OwedRow{"NoBudgetTakesNothing", "M1", 0, NoTimeLimit, {}, 0},
                    OwedRow{"SpentTimeStillHandsOutTheOwedResult", "M1M2", 10, 0ns, {1}, 1},
                    OwedRow{"ErrorsUseUpTheBudget", "ME1ME2ME3ME4", 2, NoTimeLimit, {-1, -2}, 2},
                    OwedRow{"OneErrorForOne", "ME1M2ME3", 1, NoTimeLimit, {-1}, 1},
                    OwedRow{"AnErrorsResultIsOwedWithIt", "Me11M2", 1, NoTimeLimit, {-1, 1}, 1},
                    OwedRow{"SpentTimeStopsAfterAnError", "ME1ME2", 10, 0ns, {-1}, 1},
                    OwedRow{"ResultsAndErrorsShareTheBudget", "M1ME2M3ME4", 3, NoTimeLimit, {1, -2, 3}, 3}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Both queues in one bounded drain share one budget, messages first.
using BothQueues = test::PoolTest;

TEST_F(BothQueues, ShareOneBudgetMessagesFirst) {
    for (std::int32_t ID = 0; ID < 3; ++ID) {
        Pool->MessageQueue.Add(new TCounted(ID));
        Pool->ResultMessageQueue.Add(new TCounted(10 + ID));
    }
    std::vector<std::int32_t> Seen;
    Pool->SetThreadMessage([&](TObject*, TObject*& Obj) { Seen.push_back(IDOf(Obj)); });
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Obj) { Seen.push_back(IDOf(Obj)); });
    EXPECT_TRUE(Pool->CheckIncoming(4, NoTimeLimit));
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 2, 10}));
    EXPECT_FALSE(Pool->CheckIncoming(4, NoTimeLimit));
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{0, 1, 2, 10, 11, 12}));
    EXPECT_THROW(Pool->CheckIncoming(-1, NoTimeLimit), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
