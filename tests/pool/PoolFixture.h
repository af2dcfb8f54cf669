// A pool under test, built fresh for every test and destroyed before the
// test ends, so that every test also proves that the objects it let the pool
// own were freed exactly once (the leak check, at the fixture's end).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include "LeakCheck.h"
#include "TestSupport.h"

namespace velmora::test {

class PoolTest : public testing::Test {
protected:
    void SetUp() override {
        Pool = std::make_unique<TVelmora2>();
        Pool->SetThreadCount(tcManual);
        Pool->SetThreadCountManual(1);
    }

    // The pool goes first, so that what its callbacks use (members of a
    // derived fixture) outlives it; the leak check runs last.
    void TearDown() override { Pool.reset(); }

    // Counted objects alive now that were not alive before the test.
    std::int64_t Alive() const { return Leaks.Alive(); }

    // Drains both queues, as an owner's timer would, until Condition holds.
    bool DrainUntil(const std::function<bool()>& Condition) {
        return WaitUntil([&] {
            Pool->CheckIncomingMessages();
            Pool->CheckIncomingResults();
            return Condition();
        });
    }

    // Collects what the handlers are given; the pool frees it afterwards.
    void RecordHandledIDs() {
        Pool->SetThreadResultsCallback([this](TObject*, TObject*& Results) {
            ResultIDs.push_back(static_cast<TCounted*>(Results)->ID);
        });
        Pool->SetThreadMessage([this](TObject*, TObject*& Message) {
            MessageIDs.push_back(static_cast<TCounted*>(Message)->ID);
        });
    }

    TLeakCheck Leaks;  // first, so destroyed last
    std::unique_ptr<TVelmora2> Pool;
    std::vector<std::int32_t> ResultIDs;   // owner's thread only
    std::vector<std::int32_t> MessageIDs;  // owner's thread only
};

}  // namespace velmora::test
