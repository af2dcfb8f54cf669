// Marker recycling on its own: the stock's bound, the bunch size both ways,
// and that every marker is freed exactly once whichever part holds it last.
#include <velmora/pool/internal/SpareMarkers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CountedMarker.h"
#include "LeakCheck.h"

namespace velmora {
namespace {

using test::TCountedMarker;

// Each marker is a TCountedMarker, so the fixture's leak check counts it; the caller owns them
// until it gives them to a stock or deletes them.
std::vector<TProgress*> MakeMarkers(std::size_t N) {
    std::vector<TProgress*> Markers;
    for (std::size_t I = 0; I < N; ++I) Markers.push_back(new TCountedMarker);
    return Markers;
}

class SpareMarkers : public testing::Test {
protected:
    // The tests read MarkerLeaks.Alive() to see how many counted markers still exist at a given
    // point.
    test::TLeakCheck MarkerLeaks{"markers", TCountedMarker::Alive};
};

TEST_F(SpareMarkers, StockKeepsUpToItsCapacityAndFreesTheRestAtOnce) {
    {
        TMarkerStock Stock;
        // With Capacity C, C + 10 markers are given and C are expected alive right after Give, so
        // the extra ten must be freed during Give itself.
        const auto Markers = MakeMarkers(TMarkerStock::Capacity + 10);
        Stock.Give(Markers.data(), Markers.size());
        EXPECT_EQ(MarkerLeaks.Alive(), static_cast<std::int64_t>(TMarkerStock::Capacity));
    }
    EXPECT_EQ(MarkerLeaks.Alive(), 0) << "the stock frees what it keeps";
}

// One case of Take: how many markers the stock holds, how much room the receiving vector has, and
// how many should move into it.
struct TakeRow {
    const char* Name;
    std::size_t InStock;
    std::size_t Room;  // free capacity of the receiving list
    std::size_t Taken;
};
// Lets gtest name a failing case by its Name instead of printing the struct's bytes.
void PrintTo(const TakeRow& Row, std::ostream* Out) { *Out << Row.Name; }

class StockTake : public SpareMarkers, public testing::WithParamInterface<TakeRow> {};

TEST_P(StockTake, MovesOneBunchAtMostWithinTheRoomLeft) {
    const TakeRow Row = GetParam();
    TMarkerStock Stock;
    const auto Markers = MakeMarkers(Row.InStock);
    Stock.Give(Markers.data(), Markers.size());
    std::vector<TProgress*> Into;
    Into.reserve(Row.Room);
    // Capacity is read after reserve, which may give more than Room; an unchanged capacity
    // afterwards shows Take only filled space already reserved.
    const auto Capacity = Into.capacity();
    Stock.Take(Into);
    EXPECT_EQ(Into.size(), Row.Taken);
    EXPECT_EQ(Into.capacity(), Capacity) << "taking must never allocate";
    // Taken markers are now the test's to free; any left behind stay in Stock and its destructor
    // frees them.
    for (TProgress* Marker : Into) delete Marker;
}

// MoreThanABunch moves only one bunch although three wait; LittleRoom has three bunches and room
// for 2, so exactly 2 move.
INSTANTIATE_TEST_SUITE_P(Rows, StockTake,
                         testing::Values(TakeRow{"Empty", 0, MarkerBunch, 0},
                                         TakeRow{"FewerThanABunch", 5, MarkerBunch, 5},
                                         TakeRow{"MoreThanABunch", 3 * MarkerBunch, MarkerBunch, MarkerBunch},
                                         TakeRow{"LittleRoom", 3 * MarkerBunch, 2, 2}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SpareMarkers, CacheUsesTheStocksMarkersBeforeMakingNewOnes) {
    TMarkerStock Stock;
    const auto Markers = MakeMarkers(3);
    Stock.Give(Markers.data(), Markers.size());
    {
        TMarkerCache Cache(&Stock);
        for (int I = 0; I < 3; ++I) {
            auto Marker = Cache.Take();
            // Markers from MakeMarkers are TCountedMarker and the cache's own new ones are not, as
            // the check on Fresh below expects; the cast tells a spare from a fresh one.
            EXPECT_NE(dynamic_cast<TCountedMarker*>(Marker.get()), nullptr) << "a spare from the stock";
        }
        auto Fresh = Cache.Take();  // the stock is dry: made anew
        EXPECT_EQ(dynamic_cast<TCountedMarker*>(Fresh.get()), nullptr);
    }
}

TEST_F(SpareMarkers, CacheWithoutAStockMakesEveryMarkerAndFreesWhatItHolds) {
    // With no stock every Take makes a new marker; the one returned here is freed at the end of
    // the statement.
    TMarkerCache Cache(nullptr);
    EXPECT_NE(Cache.Take(), nullptr);
    TMarkerStock Stock;
    // One more than a bunch, so the cache pulls one bunch and exactly one marker stays in the
    // stock for the check below, which runs before Stock is destroyed.
    const auto Markers = MakeMarkers(MarkerBunch + 1);
    Stock.Give(Markers.data(), Markers.size());
    {
        TMarkerCache Holding(&Stock);
        Holding.Take();  // pulls one bunch, hands one out (freed here)
    }                    // the cache frees the rest of its bunch
    EXPECT_EQ(MarkerLeaks.Alive(), 1) << "one marker is still in the stock";
}

TEST_F(SpareMarkers, ReturnsHandBackInBunchesAndWhatIsLeftAtTheEnd) {
    std::vector<std::size_t> Bunches;
    {
        // The callback frees every marker it is handed, so recording Count here also keeps the
        // leak check at zero.
        TMarkerReturns Returns([&Bunches](TProgress* const* Markers, std::size_t Count) noexcept {
            Bunches.push_back(Count);
            for (std::size_t I = 0; I < Count; ++I) delete Markers[I];
        });
        // 2 * MarkerBunch + 3 adds give two full hand-backs during Add and a last one of 3 when
        // Returns is destroyed.
        for (TProgress* Marker : MakeMarkers(2 * MarkerBunch + 3)) Returns.Add(Marker);
    }
    EXPECT_EQ(Bunches, (std::vector<std::size_t>{MarkerBunch, MarkerBunch, 3}));
}

}  // namespace
}  // namespace velmora
