// This pool, as an application without an event loop writes it: work items
// are objects handed over with AddWork, the worker callback answers each
// with itself as the result, and the owner blocks in WaitForIncoming and
// then drains, until WorkFinished. velmora lingers 2 ms after the first
// arrival (it wants throughput, not the quickest answer); velmora_each is
// woken per arrival.
#include <chrono>
#include <cstdint>

#include <velmora/pool/Velmora2.h>
#include "stream/Stream.h"

namespace velmora::bench {
namespace {

class TStreamItem : public TObject {
public:
    explicit TStreamItem(std::int64_t AIndex) : Index(AIndex) {}
    std::int64_t Index;
    std::uint64_t Value = 0;
};

constexpr std::chrono::milliseconds Linger{2};

template <bool Lingers>
double CpuNsPerItem(const TConfig& Config) {
    const char* System = Lingers ? "velmora" : "velmora_each";
    TVelmora2 Pool;
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(StreamWorkers);
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        auto* Item = static_cast<TStreamItem*>(Data);
        Item->Value = ItemWork(static_cast<std::uint64_t>(Item->Index));
        Results = Data;
        Data = nullptr;
    });
    TStreamTally* Tally = nullptr;
    Pool.SetThreadResultsCallback([&Tally](TObject*, TObject*& Results) {
        const auto* Item = static_cast<TStreamItem*>(Results);
        Tally->Consume(Item->Index, Item->Value);
    });
    Pool.Start();
    const double PerItem = MeasureStream(System, Config, [&](std::int64_t Items, TStreamTally& Into) {
        Tally = &Into;
        for (std::int64_t I = 0; I < Items; ++I) Pool.AddWork(new TStreamItem(I));
        while (!Pool.WorkFinished()) {
            if constexpr (Lingers)
                Pool.WaitForIncoming(std::chrono::seconds(1), Linger);
            else
                Pool.WaitForIncoming(std::chrono::seconds(1));
            Pool.CheckIncomingResults();
        }
    });
    Pool.Stop();
    return PerItem;
}

}  // namespace

TStreamSystem VelmoraStream() { return {"velmora", &CpuNsPerItem<true>}; }
TStreamSystem VelmoraEachStream() { return {"velmora_each", &CpuNsPerItem<false>}; }

}  // namespace velmora::bench
