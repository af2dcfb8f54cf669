// velmora_bench: this pool against oneTBB, Boost.Asio's thread_pool, Qt's
// QThreadPool and a plain std::mutex + std::condition_variable pool, all with
// one worker per processor, measured in the same run; the ways results
// reach the owner's thread (Qt's event loop, or a blocked thread) against
// Qt's, Asio's and a condition variable's; the CPU a stream of results to a
// waiting owner costs, against std::async, oneTBB, Asio and a condition
// variable; and the typed layer and its coroutines against the peers' typed
// paths.
//
//   velmora_bench [--out results.json] [--chart ratios.dat] [--quick]
//                 [--reps N] [--items N] [--wakeup-samples N]
//                 [--idle-gap-samples N] [--stop-samples N] [--pairs N]
//                 [--deliver-samples N] [--burst-items N] [--threads N]
//                 [--stream-items N] [--only GROUP]... [--system NAME]...
//   velmora_bench --report results.json [--chart ratios.dat]
//
// Groups: roundtrip, wakeup, stop, idle_gap, idle_workers, queue (the
// pools), deliver, deliver_wait, burst, idle (delivery to the owner), stream,
// work_groups (the round trip in a work group, cancelling a group), and tasks
// (the round trip with typed tasks, a co_await resumed on the Qt event loop's
// thread).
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

#include <QCoreApplication>

#include <velmora/platform/ProcessorCount.h>
#include "common/Harness.h"
#include "delivery/Delivery.h"
#include "groups/Groups.h"
#include "loops/Loops.h"
#include "peers/Systems.h"
#include "stream/Stream.h"
#include "tasks/Tasks.h"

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

// The measurement groups, for --only.
const std::string Groups[] = {"roundtrip", "wakeup",      "stop",         "idle_gap", "idle_workers",
                              "queue",     "deliver",     "deliver_wait", "burst",    "idle",
                              "stream",    "work_groups", "tasks",        "loops"};

[[noreturn]] void Usage(const char* Problem) {
    std::fprintf(stderr,
                 "velmora_bench: %s\n"
                 "usage: velmora_bench [--out FILE] [--chart FILE] [--quick] [--reps N] [--items N]\n"
                 "                     [--wakeup-samples N] [--idle-gap-samples N] [--stop-samples N]\n"
                 "                     [--pairs N] [--deliver-samples N] [--burst-items N] [--threads N]\n"
                 "                     [--stream-items N] [--group-cancel-samples N]\n"
                 "                     [--only roundtrip|wakeup|stop|idle_gap|idle_workers|queue|deliver|\n"
                 "                             deliver_wait|burst|idle|stream|work_groups|tasks|loops]...\n"
                 "                     [--system NAME]...\n"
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
        else if (Arg == "--idle-gap-samples")
            Options.Config.IdleGapSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--stop-samples")
            Options.Config.StopSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--deliver-samples")
            Options.Config.DeliverSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--burst-items")
            Options.Config.BurstItems = static_cast<std::int32_t>(Number());
        else if (Arg == "--pairs")
            Options.Config.QueuePairs = Number();
        else if (Arg == "--stream-items")
            Options.Config.StreamItems = Number();
        else if (Arg == "--group-cancel-samples")
            Options.Config.GroupCancelSamples = static_cast<std::int32_t>(Number());
        else if (Arg == "--threads")
            Options.Config.Threads = static_cast<std::int32_t>(Number());
        else if (Arg == "--only") {
            Options.Only.push_back(Value());
            if (std::find(std::begin(Groups), std::end(Groups), Options.Only.back()) == std::end(Groups))
                Usage(("no such group: " + Options.Only.back()).c_str());
        } else if (Arg == "--system")
            Options.Systems.push_back(Value());
        else if (Arg == "--quick") {
            // A smoke run: every code path, figures too noisy to publish.
            Options.Config.Repetitions = 1;
            Options.Config.RoundtripItems = 100'000;
            Options.Config.WakeupSamples = 50;
            Options.Config.StopSamples = 3;
            Options.Config.IdleGapSamples = 30;
            Options.Config.DeliverSamples = 30;
            Options.Config.BurstItems = 20'000;
            Options.Config.IdleMs = 300;
            Options.Config.QueuePairs = 200'000;
            Options.Config.StreamItems = 20'000;
            Options.Config.GroupCancelSamples = 3;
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
    std::vector<TDeliverySystem> Deliverers;
    for (const TDeliverySystem& S : {VelmoraDelivery(), VelmoraTimerDelivery(), QThreadPoolDelivery(),
                                     QtConcurrentDelivery(), StdCvDelivery(), AsioDelivery()})
        if (Listed(Options.Systems, S.Name)) Deliverers.push_back(S);
    std::vector<TStreamSystem> Streams;
    for (const TStreamSystem& S :
         {VelmoraStream(), VelmoraEachStream(), StdAsyncStream(), TbbStream(), AsioStream(), StdCvStream()})
        if (Listed(Options.Systems, S.Name)) Streams.push_back(S);
    std::vector<TGroupSystem> GroupSystems;
    for (const TGroupSystem& S : {VelmoraGroups(), TbbGroups(), QThreadPoolGroups()})
        if (Listed(Options.Systems, S.Name)) GroupSystems.push_back(S);
    std::vector<TTaskSystem> TaskSystems;
    for (const TTaskSystem& S :
         {VelmoraTasks(), StdAsyncTasks(), QtConcurrentTasks(), TbbTasks(), AsioTasks(), QThreadPoolTasks()})
        if (Listed(Options.Systems, S.Name)) TaskSystems.push_back(S);
    const bool AnyLoopSystem =
        Listed(Options.Systems, "velmora_glib") || Listed(Options.Systems, "glib_idle_add") ||
        Listed(Options.Systems, "velmora_asio") || Listed(Options.Systems, "asio_post") ||
        Listed(Options.Systems, "velmora_uv") || Listed(Options.Systems, "uv_async_send");
    if (Systems.empty() && Deliverers.empty() && Streams.empty() && GroupSystems.empty() &&
        TaskSystems.empty() && !AnyLoopSystem)
        Usage("no such system");
    if (Wanted("stream") && !Streams.empty()) CalibrateItemWork(20'000);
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
        // Right after the plain round trip, whose figure the grouped one is
        // held to.
        std::fprintf(stderr, ", work_groups");
        for (const TGroupSystem& S : GroupSystems) {
            if (!Wanted("work_groups") || S.RoundtripNsPerItem == nullptr) continue;
            Record("group_roundtrip_ns_per_item", S.Name, S.RoundtripNsPerItem(Config));
            Settle();
        }
        for (std::size_t I = 0; Wanted("work_groups") && I < GroupSystems.size(); ++I) {
            const TGroupSystem& S = GroupSystems[(I + static_cast<std::size_t>(Rep)) % GroupSystems.size()];
            Record("group_cancel_ns", S.Name, S.CancelNs(Config));
            Settle();
        }
        if (Wanted("work_groups") && Listed(Options.Systems, "velmora")) {
            Record("group_allocations_per_item", "velmora", VelmoraGroupAllocationsPerItem(Config));
            Settle();
        }
        // Held to this pool's plain round trip of the same run: measured
        // here when the roundtrip group is not, right before the typed one.
        std::fprintf(stderr, ", tasks");
        if (Wanted("tasks") && !Wanted("roundtrip") && Listed(Options.Systems, "velmora")) {
            Record("roundtrip_ns_per_item", "velmora", VelmoraSystem().RoundtripNsPerItem(Config));
            Settle();
        }
        for (std::size_t I = 0; Wanted("tasks") && I < TaskSystems.size(); ++I) {
            const TTaskSystem& S = TaskSystems[(I + static_cast<std::size_t>(Rep)) % TaskSystems.size()];
            if (S.TypedRoundtripNsPerItem == nullptr) continue;
            Record("typed_roundtrip_ns_per_item", S.Name, S.TypedRoundtripNsPerItem(Config));
            Settle();
        }
        if (Wanted("tasks") && Listed(Options.Systems, "velmora")) {
            Record("typed_allocations_per_task", "velmora", VelmoraTypedAllocationsPerTask(Config));
            Settle();
        }
        for (std::size_t I = 0; Wanted("tasks") && I < TaskSystems.size(); ++I) {
            const TTaskSystem& S = TaskSystems[(I + static_cast<std::size_t>(Rep)) % TaskSystems.size()];
            if (S.AwaitResumeNs == nullptr) continue;
            std::vector<double> Samples;
            S.AwaitResumeNs(Config, Random, Samples);
            Record("await_resume_p50_ns", S.Name, Percentile(Samples, 0.50));
            Record("await_resume_p99_ns", S.Name, Percentile(Samples, 0.99));
            Settle();
        }
        std::fprintf(stderr, ", wakeup");
        for (const TSystem* S : Turns) {
            if (!Wanted("wakeup")) break;
            std::vector<double> Samples;
            S->WakeupNs(Config, {Config.WakeupSamples, 2'000, 17'000, false}, Random, Samples);
            Record("wakeup_p50_ns", S->Name, Percentile(Samples, 0.50));
            Record("wakeup_p99_ns", S->Name, Percentile(Samples, 0.99));
            Settle();
        }
        std::fprintf(stderr, ", stop");
        for (const TSystem* S : Turns) {
            if (!Wanted("stop")) break;
            Record("stop_idle_ns", S->Name,
                   S->StopIdleNs(Config, {Config.StopSamples, 20'000, 35'000}, Random));
            Settle();
        }
        std::fprintf(stderr, ", idle_gap");
        for (const TSystem* S : Turns) {
            if (!Wanted("idle_gap")) break;
            std::vector<double> Samples;
            S->WakeupNs(Config, {Config.IdleGapSamples, 2'000, 17'000, true}, Random, Samples);
            Record("wakeup_idle_p50_ns", S->Name, Percentile(Samples, 0.50));
            Record("wakeup_idle_p99_ns", S->Name, Percentile(Samples, 0.99));
            Settle();
            Record("stop_idle_after_gap_ns", S->Name,
                   S->StopIdleNs(Config, {Config.StopSamples, 2'000, 17'000}, Random));
            Settle();
        }
        std::fprintf(stderr, ", idle_workers");
        for (const TSystem* S : Turns) {
            if (!Wanted("idle_workers")) break;
            Record("idle_worker_wakeups_per_s", S->Name, S->IdleWorkerWakeupsPerS(Config));
            Settle();
        }
        std::fprintf(stderr, ", queue");
        for (const bool Bare : {Rep % 2 == 0, Rep % 2 != 0}) {
            const char* Name = Bare ? "std_cv" : "velmora";
            if (!Wanted("queue") || !Listed(Options.Systems, Name)) continue;
            Record("queue_pair_ns_1t", Name, QueuePairNs1t(Bare, Config));
            Record("queue_pair_ns_2t", Name, QueuePairNs2t(Bare, Config));
        }

        std::vector<const TDeliverySystem*> DeliveryTurns;
        for (std::size_t I = 0; I < Deliverers.size(); ++I)
            DeliveryTurns.push_back(&Deliverers[(I + static_cast<std::size_t>(Rep)) % Deliverers.size()]);
        std::fprintf(stderr, ", deliver");
        for (const TDeliverySystem* S : DeliveryTurns) {
            if (!Wanted("deliver") || S->DeliverNs == nullptr) continue;
            std::vector<double> Samples;
            S->DeliverNs(Config, Random, Samples);
            Record("deliver_p50_ns", S->Name, Percentile(Samples, 0.50));
            Record("deliver_p99_ns", S->Name, Percentile(Samples, 0.99));
            Settle();
        }
        std::fprintf(stderr, ", deliver_wait");
        for (const TDeliverySystem* S : DeliveryTurns) {
            if (!Wanted("deliver_wait") || S->DeliverWaitNs == nullptr) continue;
            std::vector<double> Samples;
            S->DeliverWaitNs(Config, Random, Samples);
            Record("deliver_wait_p50_ns", S->Name, Percentile(Samples, 0.50));
            Record("deliver_wait_p99_ns", S->Name, Percentile(Samples, 0.99));
            Settle();
        }
        std::fprintf(stderr, ", burst");
        for (const TDeliverySystem* S : DeliveryTurns) {
            if (!Wanted("burst") || S->Burst == nullptr) continue;
            const TBurstFigures Figures = S->Burst(Config);
            Record("burst_stall_max_ns", S->Name, Figures.StallMaxNs);
            Record("burst_ns_per_result", S->Name, Figures.NsPerResult);
            Settle();
        }
        std::fprintf(stderr, ", idle");
        for (const TDeliverySystem* S : DeliveryTurns) {
            if (!Wanted("idle") || S->IdleWakeupsPerS == nullptr) continue;
            Record("idle_owner_wakeups_per_s", S->Name, S->IdleWakeupsPerS(Config));
            Settle();
        }
        // The other loops' adapters against their loops' idioms (loops/Loops.h).
        std::fprintf(stderr, ", loops");
        if (Wanted("loops"))
            MeasureLoops(
                Config, Random, Rep, [&](const char* Name) { return Listed(Options.Systems, Name); }, Record);
        std::fprintf(stderr, ", stream\n");
        for (std::size_t I = 0; I < Streams.size(); ++I) {
            if (!Wanted("stream")) break;
            const TStreamSystem& S = Streams[(I + static_cast<std::size_t>(Rep)) % Streams.size()];
            Record("stream_cpu_ns_per_item", S.Name, S.CpuNsPerItem(Config));
            Settle();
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
    PrintLoopsTable(Results);
    if (!Options.Chart.empty()) WriteChartData(Options.Chart, Results);
    return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int Argc, char** Argv) {
    // The owner's event loop for the delivery measurements; only posting
    // events and timers are needed, so no GUI. Qt sees no options of ours.
    int QtArgc = 1;
    QCoreApplication App(QtArgc, Argv);
    try {
        return velmora::bench::Run(Argc, Argv);
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "velmora_bench: %s\n", Error.what());
        return 1;
    }
}
