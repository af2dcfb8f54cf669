// The work count: each counted item settles exactly once, by whichever event
// ends it, so the count comes back to zero; it never reaches zero while a
// follow-up item is out; and the workers' hand-over counts lose nothing when
// they race the owner.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <velmora/pool/internal/LostReports.h>
#include <velmora/pool/internal/WorkCount.h>

namespace velmora {
namespace {

// One event, on the side that makes it.
enum TEvent : std::uint8_t {
    Add,             // owner: AddWork
    Withdraw1,       // owner: one queued item removed
    Marker,          // owner: one marker counted
    LostDrain,       // owner: a result drain takes lost reports over
    Clear,           // owner: Clear, having removed nothing from the queues
    ClearOneQueued,  // owner: Clear, having removed one work item
    ClearOneMarker,  // owner: Clear, having removed one marker
    FollowUp,        // worker: follow-up item queued
    FollowUpFailed,  // worker: queuing it failed, count taken back
    NoMarker,        // worker: an item without a marker ended
    Lost,            // worker: an item's report lost
};

// The work count and the hand-over of lost reports, as the pool keeps them.
struct TCounts {
    TWorkCount Work;
    TLostReports Lost;

    std::uint64_t TakeLost() { return Lost.TakeAll().Markers; }
    void Clear(std::uint64_t Unqueued, std::uint64_t Markers) {
        Work.SettledOnClear(Unqueued, Markers, TakeLost());
    }
};

void Apply(TCounts& Count, TEvent Event) {
    switch (Event) {
        case Add: Count.Work.Added(); break;
        case Withdraw1: Count.Work.Withdrawn(1); break;
        case Marker: Count.Work.MarkerCounted(); break;
        case LostDrain: Count.Work.ReportsLost(Count.TakeLost()); break;
        case Clear: Count.Clear(0, 0); break;
        case ClearOneQueued: Count.Clear(1, 0); break;
        case ClearOneMarker: Count.Clear(0, 1); break;
        case FollowUp: Count.Work.FollowUpQueued(); break;
        case FollowUpFailed:
            Count.Work.FollowUpQueued();
            Count.Work.FollowUpNotQueued();
            break;
        case NoMarker: Count.Work.FinishedWithoutMarker(); break;
        case Lost: Count.Lost.Lost(nullptr, true); break;
    }
}

struct SettleRow {
    const char* Name;
    std::vector<TEvent> Events;
    std::vector<std::int64_t> LeftAfterEach;  // the owner's view after each event
};
void PrintTo(const SettleRow& Row, std::ostream* Out) { *Out << Row.Name; }

class WorkCountSettles : public testing::TestWithParam<SettleRow> {};

TEST_P(WorkCountSettles, EachItemOnceWhateverEndsIt) {
    const SettleRow& Row = GetParam();
    ASSERT_EQ(Row.Events.size(), Row.LeftAfterEach.size());
    TCounts Count;
    for (std::size_t I = 0; I < Row.Events.size(); ++I) {
        Apply(Count, Row.Events[I]);
        EXPECT_EQ(static_cast<std::int64_t>(Count.Work.Left()), Row.LeftAfterEach[I]) << "after event " << I;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkCountSettles,
    testing::Values(
        SettleRow{"ByTheirMarkers", {Add, Add, Marker, Marker}, {1, 2, 1, 0}},
        SettleRow{"Withdrawn", {Add, Add, Withdraw1, Marker}, {1, 2, 1, 0}},
        // A follow-up item counts as soon as the worker has counted it, and
        // is taken over before its parent's marker counts, so the count
        // stays above zero until the follow-up has settled too.
        SettleRow{"AFollowUpKeepsTheCountUp", {Add, FollowUp, Marker, Marker}, {1, 2, 1, 0}},
        SettleRow{"AFollowUpThatFailedIsNotCounted", {Add, FollowUpFailed, Marker}, {1, 1, 0}},
        // A withdrawn follow-up may not have been taken over yet.
        SettleRow{"AWithdrawnFollowUp", {Add, FollowUp, Withdraw1, Marker}, {1, 2, 1, 0}},
        SettleRow{"ALostReportByTheNextResultDrain", {Add, Add, Lost, LostDrain, Marker}, {1, 2, 2, 1, 0}},
        SettleRow{"ALostReportsFollowUpFirst", {Add, FollowUp, Lost, LostDrain, Marker}, {1, 2, 2, 1, 0}},
        // Without markers the count only falls on Clear.
        SettleRow{"NoMarkerUntilClear", {Add, Add, NoMarker, NoMarker, Clear}, {1, 2, 2, 2, 0}},
        SettleRow{"ClearSettlesEveryKind",
                  {Add, Add, Add, Add, NoMarker, Lost, ClearOneQueued, ClearOneMarker},
                  {1, 2, 3, 4, 4, 4, 1, 0}},
        SettleRow{"ClearTakesAFollowUpOver", {Add, FollowUp, ClearOneQueued, ClearOneMarker}, {1, 2, 1, 0}},
        SettleRow{"AClearOfNothingChangesNothing", {Add, Clear, Marker}, {1, 1, 0}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Workers raise the hand-over counts while the owner takes them over; once
// everyone is done, every item has settled once and the count is zero.
TEST(WorkCountRace, HandOversLoseNothing) {
    constexpr std::int32_t Workers = 2;
    constexpr std::int32_t PerWorker = 20000;
    TCounts Count;
    // Each worker's item queues one follow-up (counted by the worker), then
    // answers with a marker (counted by the owner), or loses its report, or
    // has no marker at all; the owner settles each kind in its own way.
    for (std::int32_t I = 0; I < Workers * PerWorker; ++I) Count.Work.Added();
    std::vector<std::thread> Threads;
    for (std::int32_t W = 0; W < Workers; ++W) {
        Threads.emplace_back([&Count] {
            for (std::int32_t I = 0; I < PerWorker; ++I) {
                Count.Work.FollowUpQueued();
                if (I % 3 == 1) Count.Lost.Lost(nullptr, true);
                if (I % 3 == 2) Count.Work.FinishedWithoutMarker();
            }
        });
    }
    // Meanwhile the owner counts the markers (a third of the parents, and
    // every follow-up, as if each follow-up answered with its marker) and
    // takes lost reports over, as result drains do.
    std::int64_t Markers = 0;
    const std::int64_t MarkersDue = Workers * ((PerWorker + 2) / 3) + Workers * PerWorker;
    while (Markers < Workers * ((PerWorker + 2) / 3)) {
        Count.Work.MarkerCounted();
        ++Markers;
        if (Markers % 64 == 0) Count.Work.ReportsLost(Count.TakeLost());
    }
    for (auto& Thread : Threads) Thread.join();
    for (; Markers < MarkersDue; ++Markers) Count.Work.MarkerCounted();
    Count.Work.ReportsLost(Count.TakeLost());
    EXPECT_NE(Count.Work.Left(), 0u) << "items taken without a marker settle only on Clear";
    Count.Clear(0, 0);
    EXPECT_EQ(Count.Work.Left(), 0u);
}

}  // namespace
}  // namespace velmora
