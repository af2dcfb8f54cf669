// What the delivery measurements share: the owner's Qt event loop driven one
// result at a time, the 5 ms ticks watched during a burst, the handler's
// calibrated work, and the owner thread's wake-up count.
//
// All of it runs on the thread that owns the QCoreApplication.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Harness.h"
#include "delivery/Delivery.h"

class QEventLoop;
class QObject;
class QThreadPool;

namespace velmora::bench {

// What a burst's result handler works for, in nanoseconds.
constexpr std::int64_t HandlerWorkNs = 2'000;

// Measures how many rounds of a small arithmetic loop take Ns nanoseconds
// on this machine now (the fastest of several tries).
void CalibrateBusyWork(std::int64_t Ns);
// Works for about the calibrated time, without looking at the clock.
void BusyWork() noexcept;

// Drives one-at-a-time deliveries in this thread's Qt event loop: a random
// pause, then Submit (which queues one item); the item's result handler
// calls Delivered first thing; then the next pause. Run returns after the
// last sample; it throws when a result does not arrive within five seconds.
class TDeliverySampler {
public:
    TDeliverySampler(std::int32_t Samples, std::int32_t MinGapMs, std::int32_t MaxGapMs, std::mt19937& Random,
                     std::vector<double>& Out)
        : FSamples(Samples), FMinGapMs(MinGapMs), FMaxGapMs(MaxGapMs), FRandom(Random), FOut(Out) {}

    void Run(std::function<void()> Submit);

    // In the result's handler, on this thread: Stamp is what the sample is
    // timed from, read from NowNs(): by the worker just before handing the
    // result back (deliveries), or by this thread just before it awaited or
    // submitted the task (tasks/Tasks.h).
    void Delivered(std::int64_t Stamp) {
        const std::int64_t Start = NowNs();
        FOut.push_back(static_cast<double>(Start - Stamp));
        ++FDone;
        ScheduleNext();
    }

private:
    void ScheduleNext();

    std::int32_t FSamples;
    std::int32_t FMinGapMs, FMaxGapMs;
    std::mt19937& FRandom;
    std::vector<double>& FOut;
    std::function<void()> FSubmit;
    std::int32_t FDone = 0;
    QEventLoop* FLoop = nullptr;  // while Run runs
    QObject* FContext = nullptr;  // the pauses' timers; while Run runs
};

// Runs a burst in this thread's Qt event loop: a 5 ms precise timer ticks
// throughout; SubmitAll queues Items items at once; each result's handler
// calls Handled, which works for HandlerWorkNs (calibrated as the burst
// starts). Throws when the
// results stop coming for ten seconds.
class TBurstRunner {
public:
    explicit TBurstRunner(std::int32_t Items) : FItems(Items) {}

    TBurstFigures Run(const std::function<void()>& SubmitAll);

    void Handled() noexcept {
        BusyWork();
        if (++FHandled == FItems) Finish();
    }

    std::int32_t Items() const noexcept { return FItems; }

private:
    void Finish() noexcept;

    std::int32_t FItems;
    std::int32_t FHandled = 0;
    std::int64_t FLastHandled = 0;
    std::vector<std::int64_t> FTicks;
    QEventLoop* FLoop = nullptr;  // while Run runs
};

// Runs this thread's Qt event loop for Ms milliseconds with nothing to do
// but what the pool's way of delivery schedules, and returns how many times
// the thread woke up from a wait in that time (the voluntary context
// switches, less the one that ends the wait), per second.
double CountIdleWakeupsPerS(std::int32_t Ms);

// Gives Pool Threads threads, and has them all run something.
void WarmQtPool(QThreadPool& Pool, std::int32_t Threads);

// Runs this thread's Qt event loop until Done() is true, for at most five
// seconds (then throws What).
void RunLoopUntil(const std::function<bool()>& Done, const char* What);

}  // namespace velmora::bench
