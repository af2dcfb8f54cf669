// What the event-loop adapters' tests share (tests/slices, glibevents,
// asioevents, uvevents, win32events): a pool of two workers whose worker
// callback answers each TCounted with another, a results handler that
// counts (or throws on one result), a post hook that counts the wake
// messages outstanding, and the check that every object was freed exactly
// once. Each loop's tests drive their own loop, with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <velmora/pool/Velmora2.h>
#include <velmora/slices/SlicePump.h>

#include "TestSupport.h"

namespace velmora::test {

// Counts the wake messages of an adapter as they are posted (through its
// post hook, on the posting thread), and the most that were ever
// outstanding at once: posted and not yet taken by a slice. FailFirst makes
// that many posts fail.
class TWakeCounter {
public:
    explicit TWakeCounter(std::int32_t FailFirst = 0) : FFailLeft(FailFirst) {}

    void FailFirst(std::int32_t Count) {
        std::lock_guard Guard(FLock);
        FFailLeft = Count;
    }
    // Before the adapter's first post (in its constructor).
    void Attach(TSliceAdapter& Adapter) {
        Adapter.SetPostHookForTesting([this, &Adapter] { return Posting(Adapter.WakesTaken()); });
    }
    std::int32_t MostOutstanding() const {
        std::lock_guard Guard(FLock);
        return FMost;
    }
    std::int32_t Failed() const {
        std::lock_guard Guard(FLock);
        return FFailed;
    }

private:
    bool Posting(std::uint64_t Taken) {
        std::lock_guard Guard(FLock);
        if (FFailLeft > 0) {
            --FFailLeft;
            ++FFailed;
            return false;
        }
        FMost = std::max(FMost, static_cast<std::int32_t>(++FPosted - Taken));
        return true;
    }

    mutable std::mutex FLock;
    std::int32_t FFailLeft;
    std::int32_t FFailed = 0;
    std::uint64_t FPosted = 0;
    std::int32_t FMost = 0;
};

class LoopTest : public testing::Test {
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
    // The adapter goes first here, then the pool; a test that orders them
    // otherwise resets them itself. Then every object must be gone.
    void CheckNothingLeaked() {
        Kept.reset();
        EXPECT_EQ(TCounted::Alive - AliveBefore, 0) << "objects leaked or freed twice";
    }

    void QueueResults(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->ResultMessageQueue.Add(new TCounted(ID));
    }
    void AddWork(std::int32_t Count) {
        for (std::int32_t ID = 0; ID < Count; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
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
    std::int64_t Handled = 0;
    std::int64_t AliveBefore = 0;
    std::unique_ptr<TObject> Kept;
    const std::thread::id Owner = std::this_thread::get_id();
};

// What() of an exception, for the tables of exception routes.
inline std::string WhatOf(const std::exception_ptr& E) { return SliceExceptionText(E); }

}  // namespace velmora::test
