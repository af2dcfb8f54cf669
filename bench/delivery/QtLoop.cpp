#include "delivery/QtLoop.h"

#include <QEventLoop>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

namespace velmora::bench {
namespace {

std::int64_t BusyRounds = 0;
volatile std::uint64_t BusySink = 0;

// A dependent chain of shifts and exclusive ors: the compiler can neither
// vectorize nor shorten it.
std::uint64_t Rounds(std::int64_t Count) noexcept {
    std::uint64_t X = 88172645463325252ULL;
    for (std::int64_t I = 0; I < Count; ++I) {
        X ^= X << 13;
        X ^= X >> 7;
        X ^= X << 17;
    }
    return X;
}

// This thread's voluntary context switches so far: one for every wait it
// has blocked in.
std::int64_t VoluntarySwitches() {
    std::ifstream Status("/proc/thread-self/status");
    const std::string Key = "voluntary_ctxt_switches:";
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind(Key, 0) == 0) return std::stoll(Line.substr(Key.size()));
    throw std::runtime_error("cannot read the context switches of this thread from /proc/thread-self/status");
}

// Ends Loop when Progress has not moved for a whole Interval; Stuck() then
// says so. From its construction until it is destroyed.
class TStallWatchdog {
public:
    TStallWatchdog(QEventLoop& Loop, std::chrono::milliseconds Interval, const std::int32_t& Progress) {
        FTimer.setInterval(Interval);
        QObject::connect(&FTimer, &QTimer::timeout, &Loop, [this, &Loop, &Progress] {
            if (Progress == FSeen) {
                FStuck = true;
                Loop.quit();
            }
            FSeen = Progress;
        });
        FTimer.start();
    }
    TStallWatchdog(const TStallWatchdog&) = delete;
    TStallWatchdog& operator=(const TStallWatchdog&) = delete;

    bool Stuck() const noexcept { return FStuck; }

private:
    QTimer FTimer;
    bool FStuck = false;
    std::int32_t FSeen = -1;
};

}  // namespace

void CalibrateBusyWork(std::int64_t Ns) {
    // The fastest of several tries: the loop's speed while it has the
    // processor to itself. (Other load on the machine makes the work take
    // longer, for every system alike, since each burst calibrates afresh.)
    constexpr std::int64_t Probe = 200'000;
    double Fastest = 0;
    for (int Try = 0; Try < 9; ++Try) {
        const std::int64_t Begin = NowNs();
        BusySink = Rounds(Probe);
        const double NsPerRound = static_cast<double>(NowNs() - Begin) / static_cast<double>(Probe);
        if (Try == 0 || NsPerRound < Fastest) Fastest = NsPerRound;
    }
    BusyRounds = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(Ns) / Fastest));
}

void BusyWork() noexcept { BusySink = Rounds(BusyRounds); }

void TDeliverySampler::Run(std::function<void()> Submit) {
    FSubmit = std::move(Submit);
    QEventLoop Loop;
    QObject Context;
    FContext = &Context;
    FLoop = &Loop;
    const TStallWatchdog Watchdog(Loop, std::chrono::seconds(5), FDone);
    ScheduleNext();
    Loop.exec();
    FContext = nullptr;
    FLoop = nullptr;
    if (Watchdog.Stuck())
        throw std::runtime_error("a result did not reach the owner's event loop within five seconds");
}

void TDeliverySampler::ScheduleNext() {
    if (FDone >= FSamples) {
        FLoop->quit();
        return;
    }
    std::uniform_int_distribution<std::int32_t> Gap(FMinGapMs, FMaxGapMs);
    QTimer::singleShot(std::chrono::milliseconds(Gap(FRandom)), Qt::PreciseTimer, FContext,
                       [this] { FSubmit(); });
}

TBurstFigures TBurstRunner::Run(const std::function<void()>& SubmitAll) {
    CalibrateBusyWork(HandlerWorkNs);
    QEventLoop Loop;
    FLoop = &Loop;
    FTicks.reserve(4096);
    QTimer Tick;
    Tick.setTimerType(Qt::PreciseTimer);
    Tick.setInterval(std::chrono::milliseconds(5));
    QObject::connect(&Tick, &QTimer::timeout, &Loop, [this] { FTicks.push_back(NowNs()); });

    std::int64_t SubmitStart = 0;
    std::int64_t SubmitEnd = 0;
    QTimer::singleShot(0, &Loop, [&] {
        SubmitStart = NowNs();
        SubmitAll();
        SubmitEnd = NowNs();
    });
    Tick.start();
    const TStallWatchdog Watchdog(Loop, std::chrono::seconds(10), FHandled);
    Loop.exec();
    FLoop = nullptr;
    if (Watchdog.Stuck()) throw std::runtime_error("the results of a burst stopped coming for ten seconds");

    // The loop's moments of freedom from the end of the submits (which are
    // the application's own work) to the last result: every tick between,
    // and the two ends.
    std::int64_t Previous = SubmitEnd;
    std::int64_t Longest = 0;
    for (const std::int64_t Tick : FTicks) {
        if (Tick <= SubmitEnd || Tick >= FLastHandled) continue;
        Longest = std::max(Longest, Tick - Previous);
        Previous = Tick;
    }
    Longest = std::max(Longest, FLastHandled - Previous);
    return {static_cast<double>(Longest), static_cast<double>(FLastHandled - SubmitStart) / FItems};
}

void TBurstRunner::Finish() noexcept {
    FLastHandled = NowNs();
    if (FLoop != nullptr) FLoop->quit();
}

double CountIdleWakeupsPerS(std::int32_t Ms) {
    QEventLoop Loop;
    std::int64_t After = 0;
    QTimer::singleShot(std::chrono::milliseconds(Ms), Qt::PreciseTimer, &Loop, [&] {
        After = VoluntarySwitches();
        Loop.quit();
    });
    const std::int64_t Before = VoluntarySwitches();
    Loop.exec();
    // The last wait was ended by the timer above, not by the pool.
    const std::int64_t Wakeups = std::max<std::int64_t>(0, After - Before - 1);
    return static_cast<double>(Wakeups) * 1000.0 / Ms;
}

void WarmQtPool(QThreadPool& Pool, std::int32_t Threads) {
    Pool.setMaxThreadCount(Threads);
    std::atomic<std::int32_t> Left{4 * Threads};
    for (std::int32_t I = 0; I < 4 * Threads; ++I) {
        Pool.start([&Left] {
            const std::int64_t Until = NowNs() + 200'000;
            while (NowNs() < Until) {
            }
            Left.fetch_sub(1);
        });
    }
    Pool.waitForDone();
}

void RunLoopUntil(const std::function<bool()>& Done, const char* What) {
    QEventLoop Loop;
    QTimer Poll;
    Poll.setInterval(std::chrono::milliseconds(1));
    QObject::connect(&Poll, &QTimer::timeout, &Loop, [&] {
        if (Done()) Loop.quit();
    });
    bool Late = false;
    QTimer::singleShot(std::chrono::seconds(5), &Loop, [&] {
        Late = true;
        Loop.quit();
    });
    if (Done()) return;
    Poll.start();
    Loop.exec();
    if (Late && !Done()) throw std::runtime_error(What);
}

}  // namespace velmora::bench
