/*
 * Formats benchmark results, each a (metric, system, value) triple, as a markdown table, a JSON
 * results file and chart rows, and reads that JSON back. The Metrics array sets the rows and
 * Systems sets the columns. Each ratio is a value divided by BestPeer, the lowest figure among
 * systems other than Self. Find returns NaN for any pair that was not measured, and that NaN flows
 * through the divisions to print as "-" or "NaN". ReadResultsJson parses only the flat layout that
 * WriteResultsJson writes.
 */
#include "Harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::bench {
namespace {

// One row of the table, with its pass rule.
struct TMetricInfo {
    const char* Name;
    double Target;        // the most this pool may reach, as a ratio to the best peer
    bool Strict;          // the ratio must stay below Target, not just reach it
    const char* Meaning;  // one line for the table
};

// In the order of the table. A target of 0 means none.
constexpr TMetricInfo Metrics[] = {
    {"roundtrip_ns_per_item", 1.0, true, "submit, run and hand back one no-op item, per item"},
    {"wakeup_p50_ns", 1.2, false, "submit to callback entry on an idle pool, median"},
    {"wakeup_p99_ns", 1.5, false, "submit to callback entry on an idle pool, 99th percentile"},
    {"stop_idle_ns", 1.2, false, "stop and join an idle pool"},
    {"queue_pair_ns_1t", 1.3, false, "work queue Add + Pop, one thread (peer: mutex + deque)"},
    {"queue_pair_ns_2t", 0.0, false, "work queue Add + Pop, producer and consumer threads"},
};

// Column order of the table and the chart; results for any other system name are never shown.
constexpr const char* Systems[] = {"velmora", "tbb", "asio", "qthreadpool", "std_cv"};
constexpr const char* Self = "velmora";

// Linear scan where the first match wins; the NaN result marks "not measured".
double Find(const std::vector<TResult>& Results, const std::string& Metric, const std::string& System) {
    for (const auto& R : Results)
        if (R.Metric == Metric && R.System == System) return R.Value;
    return std::numeric_limits<double>::quiet_NaN();
}

double BestPeer(const std::vector<TResult>& Results, const std::string& Metric) {
    double Best = std::numeric_limits<double>::quiet_NaN();
    for (const auto& R : Results)
        if (R.Metric == Metric && R.System != Self && !(R.Value >= Best)) Best = R.Value;
    return Best;
}

std::string FormatNs(double Ns) {
    char Text[32];
    if (std::isnan(Ns)) return "-";
    if (Ns < 1e3)
        std::snprintf(Text, sizeof Text, "%.0f ns", Ns);
    else if (Ns < 1e6)
        std::snprintf(Text, sizeof Text, "%.1f us", Ns / 1e3);
    else
        std::snprintf(Text, sizeof Text, "%.2f ms", Ns / 1e6);
    return Text;
}

std::string FormatRatio(double Ratio) {
    if (std::isnan(Ratio)) return "-";
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2fx", Ratio);
    return Text;
}

// The text after Key ("key":) in Object, up to the next comma or brace.
std::string Field(const std::string& Object, const std::string& Key) {
    const std::string Quoted = "\"" + Key + "\"";
    auto At = Object.find(Quoted);
    if (At == std::string::npos) throw std::runtime_error("results file: no field " + Key);
    At = Object.find(':', At + Quoted.size());
    if (At == std::string::npos) throw std::runtime_error("results file: bad field " + Key);
    ++At;
    while (At < Object.size() && std::isspace(static_cast<unsigned char>(Object[At]))) ++At;
    // A quoted value is the text up to the next quote, taken as it stands.
    if (At < Object.size() && Object[At] == '"') {
        const auto End = Object.find('"', At + 1);
        if (End == std::string::npos) throw std::runtime_error("results file: bad string");
        return Object.substr(At + 1, End - At - 1);
    }
    // If neither a comma nor a brace follows, End is npos and substr takes the rest of Object.
    const auto End = Object.find_first_of(",}", At);
    return Object.substr(At, End - At);
}

}  // namespace

// Nearest rank by rounding Fraction times (n - 1); with 100 samples, 0.99 gives rank 98, the 99th
// smallest. nth_element reorders Samples in place.
double Percentile(std::vector<double>& Samples, double Fraction) {
    if (Samples.empty()) throw std::invalid_argument("Percentile of no samples");
    const auto Last = static_cast<double>(Samples.size() - 1);
    const auto Rank = static_cast<std::size_t>(std::lround(Fraction * Last));
    std::nth_element(Samples.begin(), Samples.begin() + static_cast<std::ptrdiff_t>(Rank), Samples.end());
    return Samples[Rank];
}

void RandomPause(std::mt19937& Random, std::int32_t MinUs, std::int32_t MaxUs) {
    // Both bounds are inclusive.
    std::uniform_int_distribution<std::int32_t> Pause(MinUs, MaxUs);
    std::this_thread::sleep_for(std::chrono::microseconds(Pause(Random)));
}

void WriteResultsJson(const std::string& Path, const std::vector<TResult>& Results) {
    std::ofstream Out(Path);
    if (!Out) throw std::runtime_error("cannot write " + Path);
    Out << "{\"results\": [\n";
    for (std::size_t I = 0; I < Results.size(); ++I) {
        char Value[64];
        // The file keeps one decimal, so a report read back from it is rounded to 0.1.
        std::snprintf(Value, sizeof Value, "%.1f", Results[I].Value);
        Out << "  {\"metric\": \"" << Results[I].Metric << "\", \"system\": \"" << Results[I].System
            << "\", \"value\": " << Value << "}" << (I + 1 < Results.size() ? ",\n" : "\n");
    }
    Out << "]}\n";
    // A second check catches failures that happened during the writes.
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

std::vector<TResult> ReadResultsJson(const std::string& Path) {
    std::ifstream In(Path);
    if (!In) throw std::runtime_error("cannot read " + Path);
    std::stringstream Text;
    Text << In.rdbuf();
    const std::string All = Text.str();
    // Objects are searched for only after the list opens, which skips the outer brace.
    const auto ListStart = All.find('[');
    if (ListStart == std::string::npos) throw std::runtime_error(Path + ": no results list");
    std::vector<TResult> Results;
    for (auto Open = All.find('{', ListStart); Open != std::string::npos; Open = All.find('{', Open + 1)) {
        const auto Close = All.find('}', Open);
        if (Close == std::string::npos) throw std::runtime_error(Path + ": unterminated object");
        const std::string Object = All.substr(Open, Close - Open + 1);
        Results.push_back(
            {Field(Object, "metric"), Field(Object, "system"), std::stod(Field(Object, "value"))});
        // Each search resumes after this object's closing brace, so objects are read one after
        // another and never nested.
        Open = Close;
    }
    return Results;
}

void PrintTable(const std::vector<TResult>& Results) {
    std::printf("| metric |");
    for (const char* System : Systems) std::printf(" %s |", System);
    std::printf(" velmora / best peer | target | met |\n|---|");
    for (std::size_t I = 0; I < std::size(Systems); ++I) std::printf("---:|");
    std::printf("---:|---|---|\n");
    for (const auto& Metric : Metrics) {
        const double Best = BestPeer(Results, Metric.Name);
        // A row is printed if either a peer or this pool has a figure; with only this pool, its
        // ratio cells show "-".
        if (std::isnan(Best) && std::isnan(Find(Results, Metric.Name, Self))) continue;
        std::printf("| `%s` |", Metric.Name);
        for (const char* System : Systems) {
            const double Value = Find(Results, Metric.Name, System);
            if (std::isnan(Value))
                std::printf(" - |");
            else
                std::printf(" %s (%s) |", FormatNs(Value).c_str(), FormatRatio(Value / Best).c_str());
        }
        // When this pool was not measured, Ratio is NaN, so both comparisons below are false and
        // the row reads "no".
        const double Ratio = Find(Results, Metric.Name, Self) / Best;
        if (Metric.Target > 0) {
            // Strict means equality fails: with a 1.0 strict target a ratio of 1.00 is not met,
            // but 1.2 against the non-strict 1.2 is met.
            const bool Met = Metric.Strict ? Ratio < Metric.Target : Ratio <= Metric.Target;
            std::printf(" %s | %s %.1f | %s |\n", FormatRatio(Ratio).c_str(),
                        Metric.Strict ? "<" : "<=", Metric.Target, Met ? "yes" : "no");
        } else {
            std::printf(" %s | - | - |\n", FormatRatio(Ratio).c_str());
        }
    }
    std::printf(
        "\nEach cell: the figure (median of the repetitions), and in brackets its ratio to\n"
        "the best peer's; lower is better. Metrics:\n");
    for (const auto& Metric : Metrics) std::printf("  %-22s %s\n", Metric.Name, Metric.Meaning);
}

// Space-separated rows under a header of system names, each cell a ratio to the best peer.
void WriteChartData(const std::string& Path, const std::vector<TResult>& Results) {
    std::ofstream Out(Path);
    if (!Out) throw std::runtime_error("cannot write " + Path);
    Out << "metric";
    for (const char* System : Systems) Out << ' ' << System;
    Out << '\n';
    for (const auto& Metric : Metrics) {
        const double Best = BestPeer(Results, Metric.Name);
        // Unlike the table, rows without any peer are left out, since there is nothing to divide
        // by.
        if (std::isnan(Best)) continue;
        Out << Metric.Name;
        for (const char* System : Systems) {
            const double Ratio = Find(Results, Metric.Name, System) / Best;
            if (std::isnan(Ratio))
                Out << " NaN";
            else
                Out << ' ' << Ratio;
        }
        Out << '\n';
    }
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

}  // namespace velmora::bench
