#include "common/Harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

namespace velmora::bench {
namespace {

struct TMetricInfo {
    const char* Name;
    double Target;        // the most this pool may reach, as a ratio to the best peer; 0: none
    bool Strict;          // the ratio must stay below Target, not just reach it
    const char* Meaning;  // one line for the table
    // One of this pool's own ways of use: the ratios are taken to its figure
    // where no peer was measured, and ReferenceTarget, when not 0, is a
    // second target for this pool as a ratio to it.
    const char* Reference = nullptr;
    double ReferenceTarget = 0;
    // A target on the figure itself rather than on a ratio (0 means "none at
    // all"), for counts that should be zero.
    bool Absolute = false;
    const char* Unit = "ns";  // "ns" (shown scaled) or a plain unit
    // Where set, the reference figure is the Reference system's figure of
    // this metric rather than of the row's own: a way of use held to another.
    const char* ReferenceMetric = nullptr;
};

// The pool against other pools: the same systems in every row.
constexpr TMetricInfo PoolMetrics[] = {
    {"roundtrip_ns_per_item", 1.0, true, "submit, run and hand back one no-op item, per item"},
    {"wakeup_p50_ns", 1.2, false, "submit to callback entry on an idle pool, median"},
    {"wakeup_p99_ns", 1.5, false, "submit to callback entry on an idle pool, 99th percentile"},
    {"stop_idle_ns", 1.2, false, "stop and join an idle pool"},
    {"wakeup_idle_p50_ns", 1.2, false, "as wakeup_p50_ns, 300 samples, an object per item for all"},
    {"wakeup_idle_p99_ns", 1.5, false, "as wakeup_p99_ns, 300 samples, an object per item for all"},
    {"stop_idle_after_gap_ns", 1.2, false, "stop and join a pool idle for 2-17 ms"},
    {"queue_pair_ns_1t", 1.3, false, "work queue Add + Pop, one thread (peer: mutex + deque)"},
    {"queue_pair_ns_2t", 0.0, false, "work queue Add + Pop, producer and consumer threads"},
};
constexpr const char* PoolSystems[] = {"velmora", "tbb", "asio", "qthreadpool", "std_cv"};

// Results reaching the owner's thread: each row has its own peers, and the
// systems whose names begin with "velmora" are this pool used in other ways.
constexpr TMetricInfo DeliveryMetrics[] = {
    {"deliver_p50_ns", 1.0, false, "worker hands back a result to the handler's start, Qt loop, median"},
    {"deliver_p99_ns", 1.5, false, "the same, 99th percentile"},
    {"deliver_wait_p50_ns", 1.0, false, "the same, owner blocked without an event loop, median"},
    {"deliver_wait_p99_ns", 1.5, false, "the same, 99th percentile"},
    {"burst_stall_max_ns", 1.0, false, "longest gap between 5 ms ticks while 200,000 results are handled",
     "velmora_timer", 0.25},
    {"burst_ns_per_result", 0.5, false, "that burst, first submit to last result handled, per result"},
    {"idle_owner_wakeups_per_s", 0.0, false, "owner thread wake-ups per second, pool idle", "velmora_timer",
     0, true, "/s"},
};
constexpr const char* DeliverySystems[] = {"velmora",      "velmora_timer", "qthreadpool",
                                           "qtconcurrent", "std_cv",        "asio"};

// The CPU a steady stream of results to a blocked owner costs the whole
// process (stream/Stream.h); velmora_each is this pool woken per arrival.
constexpr TMetricInfo StreamMetrics[] = {
    {"stream_cpu_ns_per_item", 1.0, false,
     "process CPU per item, a stream of ~20 us items to a blocked owner"},
};
constexpr const char* StreamSystems[] = {"velmora", "velmora_each", "std_async", "tbb", "asio", "std_cv"};
// Work groups: the round trip in a group is held to the plain one, and the
// cancel is compared with the peers that can cancel a batch.
constexpr TMetricInfo GroupMetrics[] = {
    {"group_roundtrip_ns_per_item", 0.0, false, "roundtrip_ns_per_item with every item in one work group",
     "velmora", 1.1, false, "ns", "roundtrip_ns_per_item"},
    {"group_cancel_ns", 0.0, false,
     "cancel a batch of 100,000 queued items while 2 run, until it is over (velmora: its finished callback)"},
    {"group_allocations_per_item", 0.0, false,
     "the pool's allocations per item of that round trip, after warm-up (the items left out)", nullptr, 0,
     true, "/item"},
};
constexpr const char* GroupSystems[] = {"velmora", "tbb", "qthreadpool"};
// A started pool with nothing to do: how often its workers wake. Counts, not
// ratios, since the best peers' figure is zero.
constexpr TMetricInfo IdlePoolMetrics[] = {
    {"idle_worker_wakeups_per_s", 0.0, false, "worker wake-ups per second, a started pool with nothing to do",
     nullptr, 0, true, "/s"},
};
// Typed tasks and coroutines: the typed round trip is held both to the
// peers' typed paths and to this pool's plain round trip of the same run;
// the co_await's resumption to the peers' continuations on the GUI thread.
constexpr TMetricInfo TaskMetrics[] = {
    {"typed_roundtrip_ns_per_item", 1.0, false,
     "roundtrip_ns_per_item with typed tasks: Submit, the value to a continuation on the owner", "velmora",
     1.15, false, "ns", "roundtrip_ns_per_item"},
    {"typed_allocations_per_task", 0.0, false,
     "the pool's and the typed layer's allocations per task of that round trip, after warm-up", nullptr, 0,
     true, "/task"},
    {"await_resume_p50_ns", 1.0, false,
     "co_await of a trivial task from a Qt loop, idle pool, to the resume, median"},
    {"await_resume_p99_ns", 1.0, false, "the same, 99th percentile"},
};
constexpr const char* TaskSystems[] = {"velmora", "std_async", "qtconcurrent", "tbb", "asio", "qthreadpool"};

struct TTable {
    const char* Title;
    const TMetricInfo* Metrics;
    std::size_t MetricCount;
    const char* const* Systems;
    std::size_t SystemCount;
    bool Charted = true;  // has a panel in the chart (bench/chart.gnuplot)
};

constexpr TTable Tables[] = {
    {"Pools", PoolMetrics, std::size(PoolMetrics), PoolSystems, std::size(PoolSystems)},
    {"Delivery to the owner's thread", DeliveryMetrics, std::size(DeliveryMetrics), DeliverySystems,
     std::size(DeliverySystems)},
    {"CPU for a stream of results to a blocked owner", StreamMetrics, std::size(StreamMetrics), StreamSystems,
     std::size(StreamSystems)},
    {"Work groups", GroupMetrics, std::size(GroupMetrics), GroupSystems, std::size(GroupSystems), false},
    {"Idle pools", IdlePoolMetrics, std::size(IdlePoolMetrics), PoolSystems, std::size(PoolSystems), false},
    {"Typed tasks and coroutines", TaskMetrics, std::size(TaskMetrics), TaskSystems, std::size(TaskSystems),
     false},
};

constexpr const char* Self = "velmora";

// This pool, or this pool used another way: never a peer.
bool IsSelf(const std::string& System) { return System.rfind(Self, 0) == 0; }

double Find(const std::vector<TResult>& Results, const std::string& Metric, const std::string& System) {
    for (const auto& R : Results)
        if (R.Metric == Metric && R.System == System) return R.Value;
    return std::numeric_limits<double>::quiet_NaN();
}

// The Reference system's figure that Metric is held to.
double ReferenceFigure(const std::vector<TResult>& Results, const TMetricInfo& Metric) {
    return Find(Results, Metric.ReferenceMetric != nullptr ? Metric.ReferenceMetric : Metric.Name,
                Metric.Reference);
}

double BestPeer(const std::vector<TResult>& Results, const std::string& Metric) {
    double Best = std::numeric_limits<double>::quiet_NaN();
    for (const auto& R : Results)
        if (R.Metric == Metric && !IsSelf(R.System) && !(R.Value >= Best)) Best = R.Value;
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

std::string FormatValue(double Value, const char* Unit) {
    if (std::string(Unit) == "ns") return FormatNs(Value);
    if (std::isnan(Value)) return "-";
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.3g %s", Value, Unit);
    return Text;
}

// The figure the ratios of Metric's row are taken to: the best peer's, or,
// where no peer was measured, the reference system's.
double Base(const std::vector<TResult>& Results, const TMetricInfo& Metric) {
    const double Best = BestPeer(Results, Metric.Name);
    if (!std::isnan(Best) || Metric.Reference == nullptr) return Best;
    return ReferenceFigure(Results, Metric);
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
    if (At < Object.size() && Object[At] == '"') {
        const auto End = Object.find('"', At + 1);
        if (End == std::string::npos) throw std::runtime_error("results file: bad string");
        return Object.substr(At + 1, End - At - 1);
    }
    const auto End = Object.find_first_of(",}", At);
    return Object.substr(At, End - At);
}

}  // namespace

double Percentile(std::vector<double>& Samples, double Fraction) {
    if (Samples.empty()) throw std::invalid_argument("Percentile of no samples");
    const auto Last = static_cast<double>(Samples.size() - 1);
    const auto Rank = static_cast<std::size_t>(std::lround(Fraction * Last));
    std::nth_element(Samples.begin(), Samples.begin() + static_cast<std::ptrdiff_t>(Rank), Samples.end());
    return Samples[Rank];
}

void RandomPause(std::mt19937& Random, std::int32_t MinUs, std::int32_t MaxUs) {
    std::uniform_int_distribution<std::int32_t> Pause(MinUs, MaxUs);
    std::this_thread::sleep_for(std::chrono::microseconds(Pause(Random)));
}

namespace {

std::int64_t VoluntarySwitches(int Who) {
    rusage Usage{};
    if (getrusage(Who, &Usage) != 0) throw std::runtime_error("getrusage failed");
    return Usage.ru_nvcsw;
}

}  // namespace

double OtherThreadsWakeupsPerS(std::int32_t Ms) {
    // The process's count covers every thread; this thread's own sleep is
    // taken away.
    const std::int64_t ProcessBefore = VoluntarySwitches(RUSAGE_SELF);
    const std::int64_t SelfBefore = VoluntarySwitches(RUSAGE_THREAD);
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    const std::int64_t SelfAfter = VoluntarySwitches(RUSAGE_THREAD);
    const std::int64_t ProcessAfter = VoluntarySwitches(RUSAGE_SELF);
    const std::int64_t Others = (ProcessAfter - ProcessBefore) - (SelfAfter - SelfBefore);
    return static_cast<double>(std::max<std::int64_t>(0, Others)) * 1000.0 / Ms;
}

void WriteResultsJson(const std::string& Path, const std::vector<TResult>& Results) {
    std::ofstream Out(Path);
    if (!Out) throw std::runtime_error("cannot write " + Path);
    Out << "{\"results\": [\n";
    for (std::size_t I = 0; I < Results.size(); ++I) {
        char Value[64];
        std::snprintf(Value, sizeof Value, "%.1f", Results[I].Value);
        Out << "  {\"metric\": \"" << Results[I].Metric << "\", \"system\": \"" << Results[I].System
            << "\", \"value\": " << Value << "}" << (I + 1 < Results.size() ? ",\n" : "\n");
    }
    Out << "]}\n";
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

std::vector<TResult> ReadResultsJson(const std::string& Path) {
    std::ifstream In(Path);
    if (!In) throw std::runtime_error("cannot read " + Path);
    std::stringstream Text;
    Text << In.rdbuf();
    const std::string All = Text.str();
    const auto ListStart = All.find('[');
    if (ListStart == std::string::npos) throw std::runtime_error(Path + ": no results list");
    std::vector<TResult> Results;
    for (auto Open = All.find('{', ListStart); Open != std::string::npos; Open = All.find('{', Open + 1)) {
        const auto Close = All.find('}', Open);
        if (Close == std::string::npos) throw std::runtime_error(Path + ": unterminated object");
        const std::string Object = All.substr(Open, Close - Open + 1);
        Results.push_back(
            {Field(Object, "metric"), Field(Object, "system"), std::stod(Field(Object, "value"))});
        Open = Close;
    }
    return Results;
}

namespace {

// "<= 1.5x best peer", "<= 0.25x velmora_timer", "= 0 /s"; and whether the
// figures meet them. Empty when the metric has no target.
std::string TargetText(const TMetricInfo& Metric) {
    char Text[96] = "";
    if (Metric.Absolute) {
        std::snprintf(Text, sizeof Text, "= %g %s", Metric.Target, Metric.Unit);
        return Text;
    }
    if (Metric.Target > 0)
        std::snprintf(Text, sizeof Text, "%s %g", Metric.Strict ? "<" : "<=", Metric.Target);
    if (Metric.ReferenceTarget > 0) {
        const std::size_t Used = std::strlen(Text);
        std::snprintf(Text + Used, sizeof Text - Used, "%s<= %gx %s%s%s", Used > 0 ? ", " : "",
                      Metric.ReferenceTarget, Metric.Reference, Metric.ReferenceMetric != nullptr ? " " : "",
                      Metric.ReferenceMetric != nullptr ? Metric.ReferenceMetric : "");
    }
    return Text;
}

// Empty: no target; otherwise "yes" or "no".
std::string MetText(const std::vector<TResult>& Results, const TMetricInfo& Metric) {
    const double Own = Find(Results, Metric.Name, Self);
    if (std::isnan(Own)) return "";
    if (Metric.Absolute) return Own <= Metric.Target ? "yes" : "no";
    bool Any = false;
    bool Met = true;
    if (Metric.Target > 0) {
        const double Ratio = Own / BestPeer(Results, Metric.Name);
        if (!std::isnan(Ratio)) {
            Any = true;
            Met = Met && (Metric.Strict ? Ratio < Metric.Target : Ratio <= Metric.Target);
        }
    }
    if (Metric.ReferenceTarget > 0) {
        const double Ratio = Own / ReferenceFigure(Results, Metric);
        if (!std::isnan(Ratio)) {
            Any = true;
            Met = Met && Ratio <= Metric.ReferenceTarget;
        }
    }
    return Any ? (Met ? "yes" : "no") : "";
}

void PrintOneTable(const std::vector<TResult>& Results, const TTable& Table) {
    bool Printed = false;
    for (std::size_t M = 0; M < Table.MetricCount; ++M) {
        const TMetricInfo& Metric = Table.Metrics[M];
        const double Best = Base(Results, Metric);
        if (std::isnan(Best) && std::isnan(Find(Results, Metric.Name, Self))) continue;
        if (!Printed) {
            std::printf("%s\n\n| metric |", Table.Title);
            for (std::size_t S = 0; S < Table.SystemCount; ++S) std::printf(" %s |", Table.Systems[S]);
            std::printf(" velmora / best peer | target | met |\n|---|");
            for (std::size_t S = 0; S < Table.SystemCount; ++S) std::printf("---:|");
            std::printf("---:|---|---|\n");
            Printed = true;
        }
        std::printf("| `%s` |", Metric.Name);
        for (std::size_t S = 0; S < Table.SystemCount; ++S) {
            const double Value = Find(Results, Metric.Name, Table.Systems[S]);
            if (std::isnan(Value))
                std::printf(" - |");
            else
                std::printf(" %s (%s) |", FormatValue(Value, Metric.Unit).c_str(),
                            FormatRatio(Value / Best).c_str());
        }
        const double Ratio = Find(Results, Metric.Name, Self) / Best;
        const std::string Target = TargetText(Metric);
        const std::string Met = MetText(Results, Metric);
        std::printf(" %s | %s | %s |\n", FormatRatio(Ratio).c_str(), Target.empty() ? "-" : Target.c_str(),
                    Met.empty() ? "-" : Met.c_str());
    }
    if (!Printed) return;
    std::printf("\n");
    // Where a row has peers, its ratio column is to the best of them; the
    // ratio to this pool's own reference figure, held to a target too, is
    // printed below the table.
    bool Noted = false;
    for (std::size_t M = 0; M < Table.MetricCount; ++M) {
        const TMetricInfo& Metric = Table.Metrics[M];
        if (Metric.ReferenceTarget <= 0 || std::isnan(BestPeer(Results, Metric.Name))) continue;
        const double Ratio = Find(Results, Metric.Name, Self) / ReferenceFigure(Results, Metric);
        if (std::isnan(Ratio)) continue;
        std::printf("`%s`: %s / %s %s = %s (target <= %gx)\n", Metric.Name, Self, Metric.Reference,
                    Metric.ReferenceMetric != nullptr ? Metric.ReferenceMetric : Metric.Name,
                    FormatRatio(Ratio).c_str(), Metric.ReferenceTarget);
        Noted = true;
    }
    if (Noted) std::printf("\n");
}

}  // namespace

void PrintTable(const std::vector<TResult>& Results) {
    for (const TTable& Table : Tables) PrintOneTable(Results, Table);
    std::printf(
        "Each cell: the figure (median of the repetitions), and in brackets its ratio to\n"
        "the best peer's (systems named velmora* are this pool, never a peer; where no\n"
        "peer was measured, the ratio is to the reference system, of the metric named in\n"
        "the target where one is); lower is better.\n"
        "Metrics:\n");
    for (const TTable& Table : Tables)
        for (std::size_t M = 0; M < Table.MetricCount; ++M)
            std::printf("  %-27s %s\n", Table.Metrics[M].Name, Table.Metrics[M].Meaning);
}

void WriteChartData(const std::string& Path, const std::vector<TResult>& Results) {
    std::ofstream Out(Path);
    if (!Out) throw std::runtime_error("cannot write " + Path);
    // One block per table, separated by two blank lines (gnuplot's "index"):
    // the ratios to the best peer, one row per metric with a peer. The block
    // after those holds the figures of the metrics without a peer, as they
    // are.
    auto Header = [&Out](const TTable& Table) {
        Out << "metric";
        for (std::size_t S = 0; S < Table.SystemCount; ++S) Out << ' ' << Table.Systems[S];
        Out << '\n';
    };
    auto Cell = [&Out](double Value) {
        if (std::isnan(Value))
            Out << " NaN";
        else
            Out << ' ' << Value;
    };
    for (const TTable& Table : Tables) {
        if (!Table.Charted) continue;
        Header(Table);
        for (std::size_t M = 0; M < Table.MetricCount; ++M) {
            const TMetricInfo& Metric = Table.Metrics[M];
            const double Best = BestPeer(Results, Metric.Name);
            if (std::isnan(Best)) continue;
            Out << Metric.Name;
            for (std::size_t S = 0; S < Table.SystemCount; ++S)
                Cell(Find(Results, Metric.Name, Table.Systems[S]) / Best);
            Out << '\n';
        }
        Out << "\n\n";
    }
    for (const TTable& Table : Tables) {
        if (!Table.Charted) continue;
        for (std::size_t M = 0; M < Table.MetricCount; ++M) {
            const TMetricInfo& Metric = Table.Metrics[M];
            if (!std::isnan(BestPeer(Results, Metric.Name))) continue;
            if (std::isnan(Find(Results, Metric.Name, Self))) continue;
            Header(Table);
            Out << Metric.Name;
            for (std::size_t S = 0; S < Table.SystemCount; ++S)
                Cell(Find(Results, Metric.Name, Table.Systems[S]));
            Out << "\n\n\n";
        }
    }
    if (!Out) throw std::runtime_error("cannot write " + Path);
}

}  // namespace velmora::bench
