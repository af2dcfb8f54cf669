// A pool whose drains the test runs as an owner would, noting when it is
// inside one: tasks and coroutines must settle there, on the owner's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "../pool/PoolFixture.h"
#include "TestSupport.h"

namespace velmora::test {

class TaskTest : public PoolTest {
protected:
    // One drain of each kind, with InDrain raised.
    void Drain() {
        InDrain = true;
        Pool->CheckIncomingMessages();
        Pool->CheckIncomingResults();
        InDrain = false;
    }
    bool DrainUntil(const std::function<bool()>& Condition) {
        return WaitUntil([&] {
            Drain();
            return Condition();
        });
    }
    // Where a continuation or a resumed coroutine runs: on the owner's
    // thread, inside a drain.
    void ExpectOnTheOwnerInADrain(int ID = -1) const {
        EXPECT_EQ(std::this_thread::get_id(), Owner) << "task " << ID << " settled on another thread";
        EXPECT_TRUE(InDrain) << "task " << ID << " settled outside a drain";
    }

    const std::thread::id Owner = std::this_thread::get_id();
    bool InDrain = false;
};

}  // namespace velmora::test
