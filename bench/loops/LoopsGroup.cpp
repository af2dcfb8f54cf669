/*
 * Runs one repetition of the loops group and prints its comparison table. MeasureLoops keeps only
 * the listed systems, rotates their starting point by Rep, and runs every delivery measurement
 * before any burst, handing each figure to Record. PrintLoopsTable walks all systems two at a time
 * as adapter and idiom and looks up each metric with FindValue. A NaN from FindValue means the
 * metric was not measured, and it decides which pairs and rows are skipped.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "loops/Loops.h"

namespace velmora::bench {
namespace {

// The systems in pairs: the adapter, then its loop's idiom.
std::vector<TLoopSystem> AllSystems() {
    // GLib, then Asio, then libuv, each adding its adapter and then its idiom, so adapters sit at
    // even indices.
    std::vector<TLoopSystem> All;
    for (auto* Systems : {&GLibLoopSystems, &AsioLoopSystems, &UvLoopSystems})
        for (const TLoopSystem& S : Systems()) All.push_back(S);
    return All;
}

// Returns the first match, or NaN when there is none, which callers test with std::isnan.
double FindValue(const std::vector<TResult>& Results, const std::string& Metric, const std::string& System) {
    for (const TResult& R : Results)
        if (R.Metric == Metric && R.System == System) return R.Value;
    return std::nan("");
}

}  // namespace

void MeasureLoops(const TConfig& Config, std::mt19937& Random, std::int32_t Rep,
                  const std::function<bool(const char* System)>& Listed,
                  const std::function<void(const char* Metric, const char* System, double Value)>& Record) {
    std::vector<TLoopSystem> Systems;
    for (const TLoopSystem& S : AllSystems())
        if (Listed(S.Name)) Systems.push_back(S);
    const std::size_t Count = Systems.size();
    for (std::size_t I = 0; I < Count; ++I) {
        // Rotation example: with Count 6 and Rep 2 the order is 2, 3, 4, 5, 0, 1. With Count 0 the
        // loop body never runs, so there is no modulo by zero.
        const TLoopSystem& S = Systems[(I + static_cast<std::size_t>(Rep)) % Count];
        std::vector<double> Samples;
        S.DeliverNs(Config, Random, Samples);
        Record("deliver_p50_ns", S.Name, Percentile(Samples, 0.50));
        Record("deliver_p99_ns", S.Name, Percentile(Samples, 0.99));
    }
    for (std::size_t I = 0; I < Count; ++I) {
        const TLoopSystem& S = Systems[(I + static_cast<std::size_t>(Rep)) % Count];
        const TLoopBurstFigures Figures = S.Burst(Config);
        Record("burst_stall_max_ns", S.Name, Figures.StallMaxNs);
        Record("burst_ns_per_result", S.Name, Figures.NsPerResult);
        Record("wake_messages_per_burst", S.Name, Figures.WakeMessages);
        // Idioms leave Slices at -1, so only adapters record slices_per_burst.
        if (Figures.Slices >= 0) Record("slices_per_burst", S.Name, Figures.Slices);
    }
}

void PrintLoopsTable(const std::vector<TResult>& Results) {
    struct TRow {
        const char* Metric;
        double Target;  // adapter / idiom, at most; 0: none
    };
    // Targets are ratios of adapter over idiom, and 0 means none; the wake row gets its own target
    // further down.
    const TRow Rows[] = {{"deliver_p50_ns", 1.0},        {"deliver_p99_ns", 1.2},
                         {"burst_stall_max_ns", 1.0},    {"burst_ns_per_result", 0},
                         {"wake_messages_per_burst", 0}, {"slices_per_burst", 0}};
    const std::vector<TLoopSystem> Systems = AllSystems();
    bool Printed = false;
    // Pairs come from AllSystems rather than the listed set, so an adapter always stays next to
    // its idiom. The Pair + 1 < size test drops an unpaired tail.
    for (std::size_t Pair = 0; Pair + 1 < Systems.size(); Pair += 2) {
        const std::string Adapter = Systems[Pair].Name;
        const std::string Idiom = Systems[Pair + 1].Name;
        // A pair is skipped when its adapter has neither a delivery nor a burst figure.
        if (std::isnan(FindValue(Results, "deliver_p50_ns", Adapter)) &&
            std::isnan(FindValue(Results, "burst_stall_max_ns", Adapter)))
            continue;
        if (!Printed)
            std::printf(
                "Other event loops: each adapter against its loop's idiom of one post per result\n\n");
        Printed = true;
        std::printf("| metric | %s | %s | %s / %s | target | met |\n|---|---:|---:|---:|---|---|\n",
                    Adapter.c_str(), Idiom.c_str(), Adapter.c_str(), Idiom.c_str());
        for (const TRow& Row : Rows) {
            const double Own = FindValue(Results, Row.Metric, Adapter);
            const double Peer = FindValue(Results, Row.Metric, Idiom);
            if (std::isnan(Own) && std::isnan(Peer)) continue;
            std::string Target = "-";
            std::string Met = "-";
            if (Row.Target > 0) {
                char Text[32];
                std::snprintf(Text, sizeof Text, "<= %g", Row.Target);
                Target = Text;
                // With Own 900 and Peer 1000 the ratio is 0.9, which meets 1.0. A NaN on either
                // side compares false and gives no.
                Met = Own / Peer <= Row.Target ? "yes" : "no";
            }
            if (std::string(Row.Metric) == "wake_messages_per_burst") {
                Target = "<= slices_per_burst";
                // This row is checked against the adapter's own slices_per_burst; if that is
                // absent, the NaN comparison gives no.
                Met = Own <= FindValue(Results, "slices_per_burst", Adapter) ? "yes" : "no";
            }
            // The ratio is std::to_string's six-decimal text cut to five characters, so 0.9123
            // prints as 0.912x. The temporary strings last until printf returns.
            std::printf("| `%s` | %.0f | %s | %s | %s | %s |\n", Row.Metric, Own,
                        std::isnan(Peer) ? "-" : std::to_string(static_cast<long long>(Peer)).c_str(),
                        std::isnan(Peer) ? "-" : (std::to_string(Own / Peer).substr(0, 5) + "x").c_str(),
                        Target.c_str(), Met.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace velmora::bench
