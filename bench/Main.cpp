// velmora_bench: this pool against oneTBB, Boost.Asio's thread_pool, Qt's
// QThreadPool and a plain std::mutex + std::condition_variable pool, all with
// one worker per processor, measured in the same run.
//
//   velmora_bench [--out results.json] [--chart ratios.dat] [--quick]
//                 [--reps N] [--items N] [--wakeup-samples N]
//                 [--stop-samples N] [--pairs N] [--threads N]
//                 [--only roundtrip|wakeup|stop|queue]... [--system NAME]...
//   velmora_bench --report results.json [--chart ratios.dat]
//
// The first form measures, writes the results file and prints the table; the
// second prints the table (and writes the chart data) of an earlier run.
// Each figure is the median over the repetitions; within a repetition the
// systems take turns, in an order that rotates from one repetition to the
// next.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/platform/ProcessorCount.h>
#include "Harness.h"
#include "Systems.h"

namespace velmora::bench {
namespace {

struct TOptions {
    TConfig Config;
    std::string Out;
    std::string Chart;
    std::string Report;
    std::vector<std::string> Only;     // measurement groups to run; empty: all
    std::vector<std::string> Systems;  // systems to measure; empty: all
};

[[noreturn]] void Usage(const char* Problem) {
    std::fprintf(stderr,
                 "velmora_bench: %s\n"
                 "usage: velmora_bench [--out FILE] [--chart FILE] [--quick] [--reps N] [--items N]\n"
                 "                     [--wakeup-samples N] [--stop-samples N] [--pairs N] [--threads N]\n"
                 "                     [--only roundtrip|wakeup|stop|queue]... [--system NAME]...\n"
                 "       velmora_bench --report FILE [--chart FILE]\n",
                 Problem);
    std::exit(2);
}

TOptions ParseOptions(int Argc, char** Argv) {
    TOptions Options;
    Options.Config.Threads = CPUCount();
    for (int I = 1; I < Argc; ++I) {
        const std::string Arg = Argv[I];
        auto Value = [&]() -> std::string {
            if (I + 1 >= Argc) Usage(("missing value after " + Arg).c_str());
            return Argv[++I];
        };
        auto Number = [&]() -> long long {
            const std::string Text = Value();
            char* End = nullptr;
            const long long N = std::strtoll(Text.c_str(), &End, 10);
            if (*End != '\0' || N <= 0) Usage(("not a positive number: " + Text).c_str());
            return N;
        };
        if (Arg == "--out")
            Options.Out = Value();
        else if (Arg == "--chart")
            Options.Chart = Value();
        else if (Arg == "--report")
            Options.Report = Value();
        else if (Arg == "--reps")
            Options.Config.Repetitions = static_cast<std::int32_t>(Number());
        else if (Arg == "--items")
            Options.Config.RoundtripItems = Number();
        else if (Arg == "--wakeup-samples")
            Options.Config.WakeupSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--stop-samples")
            Options.Config.StopSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--pairs")
            Options.Config.QueuePairs = Number();
        else if (Arg == "--threads")
            Options.Config.Threads = static_cast<std::int32_t>(Number());
        else if (Arg == "--only")
            Options.Only.push_back(Value());
        else if (Arg == "--system")
            Options.Systems.push_back(Value());
        else if (Arg == "--quick") {
            // A smoke run: every code path, figures too noisy to publish.
            Options.Config.Repetitions = 1;
            Options.Config.RoundtripItems = 100'000;
            Options.Config.WakeupSamples = 50;
            Options.Config.StopSamples = 3;
            Options.Config.QueuePairs = 200'000;
        } else
            Usage(("unknown option " + Arg).c_str());
    }
    return Options;
}

// Lets the threads of the last measurement (a scheduler's spinning workers,
// say) settle before the next one starts.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

std::vector<TResult> Measure(const TOptions& Options) {
    const TConfig& Config = Options.Config;
    auto Listed = [](const std::vector<std::string>& List, const char* Name) {
        return List.empty() || std::find(List.begin(), List.end(), Name) != List.end();
    };
    auto Wanted = [&](const char* Group) { return Listed(Options.Only, Group); };
    std::vector<TSystem> Systems;
    for (const TSystem& S : {VelmoraSystem(), TbbSystem(), AsioSystem(), QThreadPoolSystem(), StdCvSystem()})
        if (Listed(Options.Systems, S.Name)) Systems.push_back(S);
    if (Systems.empty()) Usage("no such system");
    // (metric, system) -> one value per repetition
    std::map<std::pair<std::string, std::string>, std::vector<double>> Values;
    std::vector<TResult> Order;  // first appearance, for a stable file
    auto Record = [&](const char* Metric, const char* System, double Value) {
        auto& Slot = Values[{Metric, System}];
        if (Slot.empty()) Order.push_back({Metric, System, 0});
        Slot.push_back(Value);
    };
    std::mt19937 Random(20240611);

    for (std::int32_t Rep = 0; Rep < Config.Repetitions; ++Rep) {
        std::vector<const TSystem*> Turns;
        for (std::size_t I = 0; I < Systems.size(); ++I)
            Turns.push_back(&Systems[(I + static_cast<std::size_t>(Rep)) % Systems.size()]);
        std::fprintf(stderr, "repetition %d of %d:", Rep + 1, Config.Repetitions);

        std::fprintf(stderr, " roundtrip");
        for (const TSystem* S : Turns) {
            if (!Wanted("roundtrip")) break;
            Record("roundtrip_ns_per_item", S->Name, S->RoundtripNsPerItem(Config));
            Settle();
        }
        std::fprintf(stderr, ", wakeup");
        for (const TSystem* S : Turns) {
            if (!Wanted("wakeup")) break;
            std::vector<double> Samples;
            S->WakeupNs(Config, Random, Samples);
            Record("wakeup_p50_ns", S->Name, Percentile(Samples, 0.50));
            Record("wakeup_p99_ns", S->Name, Percentile(Samples, 0.99));
            Settle();
        }
        std::fprintf(stderr, ", stop");
        for (const TSystem* S : Turns) {
            if (!Wanted("stop")) break;
            Record("stop_idle_ns", S->Name, S->StopIdleNs(Config, Random));
            Settle();
        }
        std::fprintf(stderr, ", queue\n");
        for (const bool Bare : {Rep % 2 == 0, Rep % 2 != 0}) {
            const char* Name = Bare ? "std_cv" : "velmora";
            if (!Wanted("queue") || !Listed(Options.Systems, Name)) continue;
            Record("queue_pair_ns_1t", Name, QueuePairNs1t(Bare, Config));
            Record("queue_pair_ns_2t", Name, QueuePairNs2t(Bare, Config));
        }
    }

    for (auto& R : Order) R.Value = Median(Values[{R.Metric, R.System}]);
    return Order;
}

int Run(int Argc, char** Argv) {
    const TOptions Options = ParseOptions(Argc, Argv);
    std::vector<TResult> Results;
    if (!Options.Report.empty()) {
        Results = ReadResultsJson(Options.Report);
    } else {
        std::fprintf(stderr, "velmora_bench: %d workers per pool, %d repetitions\n", Options.Config.Threads,
                     Options.Config.Repetitions);
        Results = Measure(Options);
        if (!Options.Out.empty()) WriteResultsJson(Options.Out, Results);
    }
    PrintTable(Results);
    if (!Options.Chart.empty()) WriteChartData(Options.Chart, Results);
    return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int Argc, char** Argv) {
    try {
        return velmora::bench::Run(Argc, Argv);
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "velmora_bench: %s\n", Error.what());
        return 1;
    }
}
