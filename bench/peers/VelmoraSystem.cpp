// This pool, used the way an application uses it: work items are objects
// handed over with AddWork, the worker callback answers each with a result
// object, and the owner's thread calls CheckIncomingResults until
// WorkFinished.
#include <atomic>
#include <cstdint>
#include <thread>

#include <velmora/pool/Velmora2.h>
#include "common/VelmoraPool.h"
#include "peers/Systems.h"

namespace velmora::bench {
namespace {

// As the peers' round trip (peers/PeerBench.h): the owner yields whenever a
// drain found nothing.
void Roundtrip(TVelmora2& Pool, std::int64_t Items) {
    for (std::int64_t I = 0; I < Items; ++I) Pool.AddWork(new TBenchWork);
    DrainResultsUntil(Pool, [&Pool] { return Pool.WorkFinished(); });
}

double RoundtripNsPerItem(const TConfig& Config) {
    TVelmora2 Pool;
    StartEchoPool(Pool, Config);
    const double PerItem =
        SecondRoundNsPerItem(Config.RoundtripItems, [&] { Roundtrip(Pool, Config.RoundtripItems); });
    Pool.Stop();
    return PerItem;
}

void WakeupNs(const TConfig& Config, const TWakeupCase& Case, std::mt19937& Random,
              std::vector<double>& Samples) {
    std::atomic<std::int64_t> Entered{0};
    std::atomic<bool> Done{false};
    TVelmora2 Pool;
    Configure(Pool, Config);
    const bool Answer = Case.ObjectPerItem;
    Pool.SetThreadWorkerCallback(
        [&Entered, &Done, Answer](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
            Entered.store(NowNs());
            if (Answer) {
                // The item goes back as its result, for the owner to drain.
                Results = Data;
                Data = nullptr;
            }
            Done.store(true);
            Done.notify_one();
        });
    Pool.Start();
    Warm(Pool, Config);
    for (std::int32_t S = 0; S < Case.Samples; ++S) {
        RandomPause(Random, Case.MinGapUs, Case.MaxGapUs);
        Done.store(false);
        const std::int64_t Submitted = NowNs();
        Pool.AddWork(new TBenchWork);
        Done.wait(false);
        Samples.push_back(static_cast<double>(Entered.load() - Submitted));
        while (!Pool.WorkFinished()) Pool.CheckIncomingResults();
    }
    Pool.Stop();
}

double StopIdleNs(const TConfig& Config, const TStopCase& Case, std::mt19937& Random) {
    std::vector<double> Samples;
    for (std::int32_t S = 0; S < Case.Samples; ++S) {
        TVelmora2 Pool;
        Configure(Pool, Config);
        Pool.Start();
        Warm(Pool, Config);
        RandomPause(Random, Case.MinIdleUs, Case.MaxIdleUs);
        const std::int64_t Begin = NowNs();
        Pool.Stop();
        Samples.push_back(static_cast<double>(NowNs() - Begin));
    }
    return Median(Samples);
}

double IdleWorkerWakeupsPerS(const TConfig& Config) {
    TVelmora2 Pool;
    Configure(Pool, Config);
    Pool.Start();
    Warm(Pool, Config);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double PerS = OtherThreadsWakeupsPerS(Config.IdleMs);
    Pool.Stop();
    return PerS;
}

}  // namespace

TSystem VelmoraSystem() {
    return {"velmora", &RoundtripNsPerItem, &WakeupNs, &StopIdleNs, &IdleWorkerWakeupsPerS};
}

}  // namespace velmora::bench
