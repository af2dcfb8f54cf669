// The three pool measurements, written once for every peer pool (a class
// as common/PeerPool.h describes).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/Harness.h"
#include "common/PeerPool.h"
#include "peers/Systems.h"

namespace velmora::bench {

// A round trip's item, as an application hands one over: a fresh heap
// object per item (the size of this pool's), made by the submitter, carried
// to the worker and back as the result, and freed by the submitter.
struct TRoundtripItem {
    std::int64_t Index = 0;
};

// The locked first-in-first-out queue through which a peer's items hand
// their results back; the submitting thread takes everything in one step.
class TResultFifo {
public:
    void Push(TRoundtripItem* Result) {
        std::lock_guard Lock(FLock);
        FItems.push_back(Result);
    }
    // Moves every queued result into Into (which must be empty).
    void TakeAll(std::deque<TRoundtripItem*>& Into) {
        std::lock_guard Lock(FLock);
        Into.swap(FItems);
    }

private:
    std::mutex FLock;
    std::deque<TRoundtripItem*> FItems;
};

// Submits Items no-op items, each pushing itself back as its result, and
// drains the results on this thread until all are in, yielding the processor
// whenever a look found nothing (as every system's owner does here: on two
// cores, an owner that spins without yielding takes the core a worker needs).
template <class Pool>
void PeerRoundtrip(Pool& P, TResultFifo& Results, std::int64_t Items) {
    std::deque<TRoundtripItem*> Taken;
    for (std::int64_t I = 0; I < Items; ++I)
        P.Post([&Results, Item = new TRoundtripItem{I}] { Results.Push(Item); });
    for (std::int64_t Drained = 0; Drained < Items;) {
        Results.TakeAll(Taken);
        if (Taken.empty()) std::this_thread::yield();
        Drained += static_cast<std::int64_t>(Taken.size());
        for (TRoundtripItem* Item : Taken) delete Item;
        Taken.clear();
    }
}

template <class Pool>
double PeerRoundtripNsPerItem(const TConfig& Config) {
    Pool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    TResultFifo Results;
    const double PerItem = SecondRoundNsPerItem(Config.RoundtripItems,
                                                [&] { PeerRoundtrip(P, Results, Config.RoundtripItems); });
    P.Stop();
    return PerItem;
}

// What an application's job carries: made by the submitter, freed on the
// worker once the job has run.
struct TPeerItem {
    std::int64_t Payload[4] = {};
};

template <class Pool>
void PeerWakeupNs(const TConfig& Config, const TWakeupCase& Case, std::mt19937& Random,
                  std::vector<double>& Samples) {
    Pool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    std::atomic<std::int64_t> Entered{0};
    std::atomic<bool> Done{false};
    for (std::int32_t S = 0; S < Case.Samples; ++S) {
        RandomPause(Random, Case.MinGapUs, Case.MaxGapUs);
        Done.store(false);
        const std::int64_t Submitted = NowNs();
        if (Case.ObjectPerItem) {
            P.Post([&Entered, &Done, Item = new TPeerItem] {
                Entered.store(NowNs());
                delete Item;
                Done.store(true);
                Done.notify_one();
            });
        } else {
            P.Post([&Entered, &Done] {
                Entered.store(NowNs());
                Done.store(true);
                Done.notify_one();
            });
        }
        Done.wait(false);
        Samples.push_back(static_cast<double>(Entered.load() - Submitted));
    }
    P.Stop();
}

template <class Pool>
double PeerStopIdleNs(const TConfig& Config, const TStopCase& Case, std::mt19937& Random) {
    std::vector<double> Samples;
    for (std::int32_t S = 0; S < Case.Samples; ++S) {
        Pool P(Config.Threads);
        WarmPeer(P, Config.Threads);
        RandomPause(Random, Case.MinIdleUs, Case.MaxIdleUs);
        const std::int64_t Begin = NowNs();
        P.Stop();
        Samples.push_back(static_cast<double>(NowNs() - Begin));
    }
    return Median(Samples);
}

template <class Pool>
double PeerIdleWorkerWakeupsPerS(const TConfig& Config) {
    Pool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    // A pool may watch for work a while before its workers sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double PerS = OtherThreadsWakeupsPerS(Config.IdleMs);
    P.Stop();
    return PerS;
}

}  // namespace velmora::bench
