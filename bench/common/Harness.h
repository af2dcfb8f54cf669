// The measuring harness: clock, statistics, pauses, and the results file.
//
// Every figure the suite reports is "lower is better" and is the median over
// several repetitions, with the systems measured in turn inside each
// repetition (so a slow minute of the machine hurts every system alike).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora::bench {

// Nanoseconds on the monotonic clock.
inline std::int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The value below which Fraction of the samples lie (nearest rank; Fraction
// 0.5 gives the median). Samples is reordered. Requires a non-empty vector.
double Percentile(std::vector<double>& Samples, double Fraction);
inline double Median(std::vector<double> Samples) { return Percentile(Samples, 0.5); }

// Runs Round twice and gives the nanoseconds per item of the second run: the
// first, untimed, lets the timed one run on memory the process already has,
// as a long-running program's would. Every round trip is measured so.
template <class TRound>
double SecondRoundNsPerItem(std::int64_t Items, TRound&& Round) {
    Round();
    const std::int64_t Begin = NowNs();
    Round();
    return static_cast<double>(NowNs() - Begin) / static_cast<double>(Items);
}

// Sleeps for a random time in [MinUs, MaxUs] microseconds.
void RandomPause(std::mt19937& Random, std::int32_t MinUs, std::int32_t MaxUs);

// Sleeps for Ms milliseconds on this thread and counts how often every other
// thread of the process woke meanwhile (their voluntary context switches: a
// thread that sleeps again after waking counts one), per second. For a
// started pool with nothing to do, whose workers should sleep throughout.
double OtherThreadsWakeupsPerS(std::int32_t Ms);

// How hard every measurement works; the defaults are the published run.
struct TConfig {
    std::int32_t Threads = 0;                 // workers per pool; the processor count
    std::int32_t Repetitions = 5;             // each figure is the median over these
    std::int64_t RoundtripItems = 1'000'000;  // items per round-trip measurement
    std::int32_t WakeupSamples = 1'000;       // submits to an idle pool per repetition
    std::int32_t StopSamples = 15;            // pools stopped per repetition
    std::int32_t IdleGapSamples = 300;        // submits with an object per item, per repetition
    std::int64_t QueuePairs = 2'000'000;      // Add + Pop pairs per queue measurement
    std::int32_t DeliverSamples = 300;        // results handed to the owner one at a time, per repetition
    std::int32_t BurstItems = 200'000;        // results per burst
    std::int32_t IdleMs = 1'000;              // how long the owner is watched while the pool is idle
    std::int64_t StreamItems = 200'000;       // items per stream (stream/Stream.h)
    std::int32_t GroupCancelSamples = 9;      // group cancels per system per repetition
};

struct TResult {
    std::string Metric;
    std::string System;
    double Value = 0;
};

// {"results": [{"metric": M, "system": S, "value": V}, ...]}
void WriteResultsJson(const std::string& Path, const std::vector<TResult>& Results);
// Reads what WriteResultsJson wrote; throws std::runtime_error on a file it
// cannot read.
std::vector<TResult> ReadResultsJson(const std::string& Path);

// Prints, per metric, every system's figure and its ratio to the best peer
// (the best system other than this pool), with the target for this pool.
void PrintTable(const std::vector<TResult>& Results);

// Writes the ratios to the best peer as a whitespace-separated table for
// gnuplot: one row per metric, one column per system ("NaN" where a system
// was not measured).
void WriteChartData(const std::string& Path, const std::vector<TResult>& Results);

}  // namespace velmora::bench
