// The pool without a window: queue a few hundred simulated work items, start
// one worker per processor, and drain messages and results on the main
// thread while a progress bar follows WorkLeft until WorkFinished. Between
// drains the main thread blocks in WaitForIncoming, so it wakes when there
// is something to drain rather than on a timer; and since nothing here needs
// an answer per item, it lingers after the first arrival, so that a fast
// stream of results wakes it once per redraw of the bar, not once per item.
//
// With --cancel-at N it cancels everything once N results have come in: the
// queued items are removed at once, the running ones see Cancelled() and
// give up, and WorkFinished comes true by itself.
//
// Usage: velmora_console_example [items] [milliseconds per item] [--cancel-at N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <velmora/pool/Velmora2.h>

using namespace velmora;

namespace {

// The objects that travel through the pool; each derives from TObject.
struct TJob : TObject {
    std::int32_t ID = 0;
    std::int32_t Milliseconds = 0;
};
struct TJobDone : TObject {
    std::int32_t ID = 0;
    std::int64_t Checksum = 0;
};
struct TJobNote : TObject {
    std::u16string Text;
};

void DrawProgress(std::intptr_t Left, std::int32_t Total, std::int32_t Notes) {
    constexpr int Width = 40;
    const std::int32_t Done = Total - static_cast<std::int32_t>(Left);
    const int Filled = Total > 0 ? static_cast<int>(static_cast<std::int64_t>(Width) * Done / Total) : Width;
    std::printf("\r[%s%s] %d/%d done", std::string(static_cast<std::size_t>(Filled), '#').c_str(),
                std::string(static_cast<std::size_t>(Width - Filled), '.').c_str(), Done, Total);
    if (Notes > 0) std::printf(", %d notes", Notes);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::int32_t Items = 300;
    std::int32_t Milliseconds = 10;
    std::int32_t CancelAt = -1;  // never
    int Positional = 0;
    bool Usable = true;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg == "--cancel-at" && I + 1 < argc) {
            CancelAt = std::atoi(argv[++I]);
            Usable = Usable && CancelAt >= 0;
        } else if (Positional < 2 && !Arg.empty() && Arg[0] != '-') {
            (Positional++ == 0 ? Items : Milliseconds) = std::atoi(Arg.c_str());
        } else {
            Usable = false;
        }
    }
    if (!Usable || Items < 0 || Milliseconds < 0) {
        std::fprintf(stderr, "usage: %s [items >= 0] [milliseconds per item >= 0] [--cancel-at N >= 0]\n",
                     argv[0]);
        return EXIT_FAILURE;
    }

    TVelmora2 Pool;

    // Runs on the worker threads, all at once: it touches nothing but its
    // own item, and hands its result back through Results.
    std::atomic<std::int32_t> GaveUp{0};
    Pool.SetThreadWorkerCallback(
        [&GaveUp](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
            const auto* Job = static_cast<TJob*>(Data);
            TThread::Sleep(Job->Milliseconds);
            if (Thread->Cancelled()) {  // the owner cancelled: no result wanted
                GaveUp.fetch_add(1);
                return;
            }
            if (Job->ID % 100 == 99) {
                auto Note = std::make_unique<TJobNote>();
                Note->Text = u"passed a hundred";
                Thread->SendMessage(std::move(Note));  // the pool owns it now
            }
            auto* Done = new TJobDone;
            Done->ID = Job->ID;
            Done->Checksum = static_cast<std::int64_t>(Job->ID) * Job->ID;
            Results = Done;  // the pool owns it now
        });

    // Run on this thread, inside the drains; the pool frees each object
    // after the handler returns.
    std::int64_t Checksum = 0;
    std::int64_t Expected = 0;
    std::int32_t Handled = 0;
    std::int32_t Notes = 0;
    Pool.SetThreadResultsCallback([&](TObject*, TObject*& Results) {
        const auto* Done = static_cast<TJobDone*>(Results);
        Checksum += Done->Checksum;
        Expected += static_cast<std::int64_t>(Done->ID) * Done->ID;
        ++Handled;
    });
    Pool.SetThreadMessage([&](TObject*, TObject*&) { ++Notes; });

    for (std::int32_t ID = 0; ID < Items; ++ID) {
        auto Job = std::make_unique<TJob>();
        Job->ID = ID;
        Job->Milliseconds = Milliseconds;
        Pool.AddWork(std::move(Job));  // the pool owns the job now
    }

    std::printf("%d items of %d ms on %d workers\n", Items, Milliseconds, CPUCount());
    Pool.Start();
    using Clock = std::chrono::steady_clock;
    constexpr auto RedrawEvery = std::chrono::milliseconds(33);
    auto NextDraw = Clock::now();
    std::int32_t Cancelled = 0;
    while (true) {
        Pool.CheckIncomingMessages();
        Pool.CheckIncomingResults();
        if (CancelAt >= 0 && Handled >= CancelAt) {
            Cancelled = Pool.CancelAll();  // returns at once; the workers go on
            CancelAt = -1;
        }
        const bool Finished = Pool.WorkFinished();
        if (Finished || Clock::now() >= NextDraw) {
            DrawProgress(Pool.WorkLeft(), Items, Notes);
            NextDraw = Clock::now() + RedrawEvery;
        }
        if (Finished) break;
        // Sleeps until a worker queues a message or a result for this
        // thread, or until the bar is due again. Latency does not matter
        // here (the bar is redrawn at most every RedrawEvery): once
        // something has arrived, the thread sleeps on until the bar is due,
        // and the next drains take all that came meanwhile. Short items then
        // cost some 30 wake-ups a second instead of one per item; the price
        // is that a result (and the cancel of --cancel-at) waits up to one
        // RedrawEvery.
        Pool.WaitForIncoming(NextDraw - Clock::now(), RedrawEvery);
    }
    Pool.Stop();

    // Every item was either run by a worker or removed from the queue by the
    // cancel. A run item was handled, or gave up when it saw the cancel, or
    // had its result dropped because the cancel came as it finished.
    const TVelmoraStatistics Totals = Pool.Statistics();
    const bool Accounted = static_cast<std::int64_t>(Totals.Done) + Cancelled == Items &&
                           Handled + GaveUp.load() <= static_cast<std::int64_t>(Totals.Done);
    const bool Correct = Checksum == Expected && Accounted;
    if (Cancelled > 0 || GaveUp.load() > 0) {
        std::printf("\ncancelled: %d queued items removed, %d running items gave up, %d handled", Cancelled,
                    GaveUp.load(), Handled);
    }
    std::printf("\nall done; checksum %s\n", Correct ? "correct" : "WRONG");
    return Correct ? EXIT_SUCCESS : EXIT_FAILURE;
}
