// What the adapter's tests share: a pool of two workers whose worker callback
// answers each TCounted with another, a results handler that counts (or
// throws on one result), and the check that every object was freed exactly
// once. Each test makes its own adapter (Events), and waits with PumpUntil,
// which keeps the event loop running.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <velmora/qtevents/PoolEvents.h>

#include "TestSupport.h"

namespace velmora::test {

class PoolEventsTest : public testing::Test {
protected:
    void SetUp() override {
        AliveBefore = TCounted::Alive;
        Pool = std::make_unique<TVelmora2>();
        Pool->SetThreadCount(tcManual);
        Pool->SetThreadCountManual(2);
        Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            Results = new TCounted(static_cast<TCounted*>(Data)->ID);
        });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Handled; });
    }
    void TearDown() override {
        Events.reset();
        Pool.reset();
        Kept.reset();
        EXPECT_EQ(TCounted::Alive - AliveBefore, 0) << "objects leaked or freed twice";
    }
    void QueueResults(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->ResultMessageQueue.Add(new TCounted(ID));
    }

    // Runs the event loop (posted events are delivered, timers fire) until
    // Condition holds; false when the deadline passed first, which only
    // bounds a failing test. It runs the loop in short steps: QTest::qWaitFor
    // sleeps 10 ms between its passes over the loop, and a burst cut into a
    // slice per pass would take minutes.
    static bool PumpUntil(const std::function<bool()>& Condition) {
        const TDeadline GiveUp(std::chrono::seconds(30));
        while (!Condition()) {
            if (GiveUp.Passed()) return false;
            QTest::qWait(2);
        }
        return true;
    }

    // The results handler counts each result, and calls Throw on the one
    // whose ID is ThrowAt, after keeping it in Kept: a drain does not free
    // what its handler threw on.
    void ThrowInHandlerAt(std::int32_t ThrowAt, std::function<void()> Throw) {
        Pool->SetThreadResultsCallback([this, ThrowAt, Throw = std::move(Throw)](TObject*, TObject*& Obj) {
            ++Handled;
            if (static_cast<TCounted*>(Obj)->ID == ThrowAt) {
                Kept.reset(std::exchange(Obj, nullptr));
                Throw();
            }
        });
    }

    std::unique_ptr<TVelmora2> Pool;
    std::unique_ptr<TPoolEvents> Events;
    std::int64_t Handled = 0;
    std::int64_t AliveBefore = 0;
    std::unique_ptr<TObject> Kept;
};

}  // namespace velmora::test
