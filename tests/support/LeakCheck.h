// The leak check the pool's tests end with: every counted object made while
// the check lives is freed by the time it ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "TestSupport.h"

namespace velmora::test {

// Notes how many objects of a counted kind (TCounted by default) are alive
// when made, and expects the same number when destroyed: more is a leak,
// fewer a double free that ASan did not catch first. Declare it before
// whatever owns counted objects (the pool, a fixture's members), so that it
// is destroyed after them and checks at the very end of the scope.
class TLeakCheck {
public:
    // What is added to a failure's message: the kind counted, a soak's seed.
    explicit TLeakCheck(std::string AContext = {},
                        const std::atomic<std::int64_t>& ACounter = TCounted::Alive)
        : FCounter(ACounter), FAliveBefore(ACounter.load()), FContext(std::move(AContext)) {}
    ~TLeakCheck() {
        EXPECT_EQ(Alive(), 0) << "objects leaked or freed twice" << (FContext.empty() ? "" : "; ")
                              << FContext;
    }
    TLeakCheck(const TLeakCheck&) = delete;
    TLeakCheck& operator=(const TLeakCheck&) = delete;

    // Objects of the kind alive now that were not alive when the check was made.
    std::int64_t Alive() const { return FCounter.load() - FAliveBefore; }

private:
    const std::atomic<std::int64_t>& FCounter;
    const std::int64_t FAliveBefore;
    const std::string FContext;
};

}  // namespace velmora::test
