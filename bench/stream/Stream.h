// The stream measurement: the CPU a whole process spends so that an owner
// thread, blocked until results are there, gets a steady stream of them.
//
// Every system runs the same job. TConfig::StreamItems (200,000) items are
// queued at once; each is about 20 us of CPU work (ItemWork) on one of
// StreamWorkers (2) workers, whatever --threads says; each item's value
// comes back to the owner's thread, which blocks (no spinning) until results
// are there and consumes every one (TStreamTally). The figure is the process
// CPU time, user + system, from before the first submit to the last result
// consumed, per item: ItemWork's share is the same for every system, the
// rest is what the system costs (queues, wake-ups on both sides). Each
// measurement builds its own pool, runs a short stream untimed first, and
// stops the pool again.
#pragma once

#include <cstdint>

#include "common/Harness.h"

namespace velmora::bench {

constexpr std::int32_t StreamWorkers = 2;

// Sizes ItemWork to about Ns of CPU on this machine. Called once per run,
// before any system is measured, so that every system does the same work.
void CalibrateItemWork(std::int64_t Ns);

// One item's work: a fixed count of dependent rounds started from Seed, so
// that neither the compiler nor the processor can shorten it.
std::uint64_t ItemWork(std::uint64_t Seed) noexcept;

// User + system CPU time of the whole process so far.
std::int64_t ProcessCpuNs();

// What the owner does with each result: counts it and folds it in. Check()
// throws std::runtime_error unless every item 0..Items-1 came back once
// (by count and by the sum of the indices).
class TStreamTally {
public:
    void Consume(std::int64_t Index, std::uint64_t Value) noexcept {
        ++FCount;
        FIndexSum += Index;
        FFold ^= Value;
    }
    std::int64_t Count() const noexcept { return FCount; }
    void Check(const char* System, std::int64_t Items) const;

private:
    std::int64_t FCount = 0;
    std::int64_t FIndexSum = 0;
    std::uint64_t FFold = 0;
};

// Runs one untimed stream of StreamWarmItems through RunStream, then the
// timed one of TConfig::StreamItems; checks both. RunStream(Items, Tally)
// queues Items items (indices 0 to Items - 1) and returns once the owner has
// consumed every result into Tally.
constexpr std::int64_t StreamWarmItems = 2'000;

template <class TRunStream>
double MeasureStream(const char* System, const TConfig& Config, TRunStream&& RunStream) {
    TStreamTally Warm;
    RunStream(StreamWarmItems, Warm);
    Warm.Check(System, StreamWarmItems);
    TStreamTally Tally;
    const std::int64_t Begin = ProcessCpuNs();
    RunStream(Config.StreamItems, Tally);
    const std::int64_t End = ProcessCpuNs();
    Tally.Check(System, Config.StreamItems);
    return static_cast<double>(End - Begin) / static_cast<double>(Config.StreamItems);
}

struct TStreamSystem {
    const char* Name;  // as in the results file
    // Process CPU nanoseconds per item for one stream of
    // TConfig::StreamItems items.
    double (*CpuNsPerItem)(const TConfig& Config);
};

// velmora: WaitForIncoming with a linger, then a drain; velmora_each: the
// same without the linger, woken per arrival.
TStreamSystem VelmoraStream();
TStreamSystem VelmoraEachStream();
TStreamSystem StdAsyncStream();
TStreamSystem TbbStream();
TStreamSystem AsioStream();
TStreamSystem StdCvStream();

}  // namespace velmora::bench
