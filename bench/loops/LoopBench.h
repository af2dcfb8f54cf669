// What the loops group's measurements share, over a loop driver of each
// loop's own (GLibLoops.cpp, AsioLoops.cpp, UvLoops.cpp). A driver, on the
// owner's thread, has:
//   void After(std::chrono::milliseconds, std::function<void()>)   a one-shot timer
//   void Every(std::chrono::milliseconds, std::function<void()>)   a repeating timer,
//                                                                  until StopEvery()
//   void StopEvery()
//   void RunOnce()                                                 one pass of the loop,
//                                                                  waiting for something
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include "common/Harness.h"
#include "common/VelmoraPool.h"
#include "delivery/QtLoop.h"
#include "loops/Loops.h"

namespace velmora::bench {

// A result carrying the moment its worker handed it back.
class TLoopStamped : public TObject {
public:
    std::int64_t Stamp = 0;
};

// Runs the loop until Done(); throws What when nothing moved for ten
// seconds (Progress did not change).
template <class TDriver>
void RunLoopUntil(TDriver& Loop, const std::function<bool()>& Done, const std::int64_t& Progress,
                  const char* What) {
    std::int64_t Seen = Progress;
    std::int64_t Since = NowNs();
    while (!Done()) {
        Loop.RunOnce();
        if (Progress != Seen) {
            Seen = Progress;
            Since = NowNs();
        } else if (NowNs() - Since > 10'000'000'000) {
            throw std::runtime_error(What);
        }
    }
}

// One item at a time: a random pause of 1-4 ms (a timer of the loop), then
// Submit; the result's handler calls Delivered with the worker's stamp.
template <class TDriver>
class TLoopSampler {
public:
    TLoopSampler(TDriver& Loop, std::int32_t Samples, std::mt19937& Random, std::vector<double>& Out)
        : FLoop(Loop), FSamples(Samples), FRandom(Random), FOut(Out) {}

    void Run(std::function<void()> Submit, const char* Name) {
        FSubmit = std::move(Submit);
        ScheduleNext();
        RunLoopUntil(
            FLoop, [this] { return FDone >= FSamples; }, FDone, Name);
    }
    void Delivered(std::int64_t Stamp) {
        FOut.push_back(static_cast<double>(NowNs() - Stamp));
        ++FDone;
        ScheduleNext();
    }

private:
    void ScheduleNext() {
        if (FDone >= FSamples) return;
        std::uniform_int_distribution<std::int32_t> Gap(1, 4);
        FLoop.After(std::chrono::milliseconds(Gap(FRandom)), [this] { FSubmit(); });
    }

    TDriver& FLoop;
    std::int64_t FSamples;
    std::mt19937& FRandom;
    std::vector<double>& FOut;
    std::function<void()> FSubmit;
    std::int64_t FDone = 0;
};

// A burst: the loop's 5 ms timer ticks throughout; SubmitAll queues the
// items at once; each result's handler calls Handled, which works for about
// HandlerWorkNs. The stall is the longest gap between ticks (and the ends)
// from the end of the submits to the last result.
template <class TDriver>
class TLoopBurst {
public:
    TLoopBurst(TDriver& Loop, std::int64_t Items) : FLoop(Loop), FItems(Items) {}

    void Handled() noexcept {
        BusyWork();
        if (++FHandled == FItems) FLastHandled = NowNs();
    }
    std::int64_t Items() const noexcept { return FItems; }

    TLoopBurstFigures Run(const std::function<void()>& SubmitAll, const char* Name) {
        CalibrateBusyWork(HandlerWorkNs);
        std::vector<std::int64_t> Ticks;
        Ticks.reserve(4096);
        FLoop.Every(std::chrono::milliseconds(5), [&Ticks] { Ticks.push_back(NowNs()); });
        const std::int64_t SubmitStart = NowNs();
        SubmitAll();
        const std::int64_t SubmitEnd = NowNs();
        RunLoopUntil(
            FLoop, [this] { return FHandled == FItems; }, FHandled, Name);
        FLoop.StopEvery();
        std::int64_t Previous = SubmitEnd;
        std::int64_t Longest = 0;
        for (const std::int64_t Tick : Ticks) {
            if (Tick <= SubmitEnd || Tick >= FLastHandled) continue;
            Longest = std::max(Longest, Tick - Previous);
            Previous = Tick;
        }
        Longest = std::max(Longest, FLastHandled - Previous);
        TLoopBurstFigures Figures;
        Figures.StallMaxNs = static_cast<double>(Longest);
        Figures.NsPerResult = static_cast<double>(FLastHandled - SubmitStart) / static_cast<double>(FItems);
        return Figures;
    }

private:
    TDriver& FLoop;
    std::int64_t FItems;
    std::int64_t FHandled = 0;
    std::int64_t FLastHandled = 0;
};

// This pool, started and warmed, whose worker answers each item with a new
// result stamped as the last thing before the pool takes it (Stamped), or
// with the item itself.
inline void StartStampingPool(TVelmora2& Pool, const TConfig& Config) {
    Configure(Pool, Config);
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*&, TObject*& Results) {
        auto* Result = new TLoopStamped;
        Results = Result;
        Result->Stamp = NowNs();
    });
    Pool.Start();
    Warm(Pool, Config);
}

// The same pool for an idiom: once warmed, the worker itself posts
// Post(Stamp) to the loop and queues no result. (The worker callback is
// read at Start: it echoes the warm-up items back as results, and posts
// from the first item after.)
template <class TPost>
void StartPostingPool(TVelmora2& Pool, const TConfig& Config, TPost Post) {
    Configure(Pool, Config);
    auto Posting = std::make_shared<std::atomic<bool>>(false);
    Pool.SetThreadWorkerCallback(
        [Post, Posting](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            if (Posting->load(std::memory_order_acquire)) {
                Post(NowNs());
                return;
            }
            Results = Data;
            Data = nullptr;
        });
    Pool.Start();
    Warm(Pool, Config);
    Posting->store(true, std::memory_order_release);
}

}  // namespace velmora::bench
