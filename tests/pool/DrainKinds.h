// The pool's two drains as rows of one table. CheckIncomingMessages and
// CheckIncomingResults share their loop: each hands the queued objects to its
// handler in order and frees them as its AutoFree flag says, and the result
// drain also counts and frees the progress markers it meets. A test of what
// both do alike is written once against DrainTest and instantiated with
// EachDrain, so it runs for both, named after the drain:
//
//   class MyDrainTest : public test::DrainTest {};
//   TEST_P(MyDrainTest, ...) { Queue().Add(...); SetHandler(...); RunDrain(); }
//   INSTANTIATE_TEST_SUITE_P(BothDrains, MyDrainTest, test::EachDrain, test::DrainName);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <velmora/pool/Velmora2.h>
#include "PoolFixture.h"

namespace velmora::test {

// A drain's handler; both drains take this one signature.
using TDrainHandlerFn = std::function<void(TObject* Sender, TObject*& Obj)>;

struct DrainKind {
    const char* Name;
    TVelmoraMessageQueue TVelmora2::*Queue;           // the queue it empties
    void (*SetHandler)(TVelmora2&, TDrainHandlerFn);  // an empty one leaves the drain without
    void (*SetAutoFree)(TVelmora2&, bool);
    void (TVelmora2::*Drain)();
    bool (TVelmora2::*BoundedDrain)(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget);

    TVelmoraMessageQueue& QueueOf(TVelmora2& Pool) const { return Pool.*Queue; }
    void Run(TVelmora2& Pool) const { (Pool.*Drain)(); }
    bool RunBounded(TVelmora2& Pool, std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) const {
        return (Pool.*BoundedDrain)(MaxItems, TimeBudget);
    }
};

inline void PrintTo(const DrainKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

inline constexpr DrainKind MessageDrain{
    "Messages",
    &TVelmora2::MessageQueue,
    [](TVelmora2& Pool, TDrainHandlerFn Handler) { Pool.SetThreadMessage(std::move(Handler)); },
    [](TVelmora2& Pool, bool On) { Pool.SetAutoFreeMessages(On); },
    &TVelmora2::CheckIncomingMessages,
    &TVelmora2::CheckIncomingMessages};

inline constexpr DrainKind ResultDrain{
    "Results",
    &TVelmora2::ResultMessageQueue,
    [](TVelmora2& Pool, TDrainHandlerFn Handler) { Pool.SetThreadResultsCallback(std::move(Handler)); },
    [](TVelmora2& Pool, bool On) { Pool.SetAutoFreeResults(On); },
    &TVelmora2::CheckIncomingResults,
    &TVelmora2::CheckIncomingResults};

// The parameter generator and the names for a test run once per drain.
inline const auto EachDrain = testing::Values(MessageDrain, ResultDrain);
inline std::string DrainName(const testing::TestParamInfo<DrainKind>& Info) { return Info.param.Name; }

// A pool test (PoolTest: a fresh pool, checked for leaks) run for one drain.
// Param is the drain itself, or a tuple whose first element is the drain, for
// a table of cases crossed with the drains (testing::Combine(EachDrain, ...)).
template <class Param = DrainKind>
class BasicDrainTest : public PoolTest, public testing::WithParamInterface<Param> {
protected:
    static const DrainKind& Kind() {
        if constexpr (std::is_same_v<Param, DrainKind>) {
            return BasicDrainTest::GetParam();
        } else {
            return std::get<0>(BasicDrainTest::GetParam());
        }
    }
    TVelmoraMessageQueue& Queue() { return Kind().QueueOf(*Pool); }
    void SetHandler(TDrainHandlerFn Handler) { Kind().SetHandler(*Pool, std::move(Handler)); }
    void SetAutoFree(bool On) { Kind().SetAutoFree(*Pool, On); }
    void RunDrain() { Kind().Run(*Pool); }
    bool RunBoundedDrain(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
        return Kind().RunBounded(*Pool, MaxItems, TimeBudget);
    }
};

using DrainTest = BasicDrainTest<>;

// The ID of a TCounted handed to a handler.
inline std::int32_t IDOf(const TObject* Obj) { return static_cast<const TCounted*>(Obj)->ID; }

}  // namespace velmora::test
