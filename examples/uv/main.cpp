// A libuv console program on the pool's libuv adapter: 200 typed tasks in a
// work group square numbers on the workers, their continuations sum the
// squares on this thread inside the loop, a repeating timer of the same loop
// prints the group's progress, and the adapter is destroyed when the work
// has finished, which ends uv_run. Exits 0 when the sum is right and the
// loop closes with no handle left.
//
//   velmora_uv_example [items]
#include <velmora/tasks/Task.h>
#include <velmora/uvevents/UvPoolEvents.h>

#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace velmora;

int main(int argc, char** argv) {
    const long Items = argc > 1 ? std::atol(argv[1]) : 200;
    uv_loop_t Loop;
    uv_loop_init(&Loop);
    TVelmora2 Pool;  // on the thread that runs Loop
    auto Events = std::make_unique<TUvPoolEvents>(Pool, &Loop);
    auto Squares = std::make_unique<TWorkGroup>(Pool);

    long Sum = 0;
    for (long N = 1; N <= Items; ++N) {
        Submit(
            *Squares,
            [N] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // as if it were real work
                return N * N;
            },
            [&Sum](TOutcome<long> Square) { Sum += Square.Get(); });  // on this thread, in a slice
    }

    uv_timer_t Ticker;
    uv_timer_init(&Loop, &Ticker);
    Ticker.data = Squares.get();
    uv_timer_start(
        &Ticker,
        [](uv_timer_t* Timer) {
            const TGroupCounts Counts = static_cast<TWorkGroup*>(Timer->data)->Counts();
            std::fprintf(stderr, "\r%llu of %llu", static_cast<unsigned long long>(Counts.Done),
                         static_cast<unsigned long long>(Counts.Added));
        },
        20, 20);
    // Once the batch is done: the timer stops and the adapter goes, its
    // handles closed, so uv_run has nothing left and returns.
    Squares->SetOnFinished([&](TWorkGroup&) {
        uv_close(reinterpret_cast<uv_handle_t*>(&Ticker), nullptr);
        Events.reset();
    });

    Pool.Start();
    uv_run(&Loop, UV_RUN_DEFAULT);
    Pool.Stop();
    std::fprintf(stderr, "\n");
    std::printf("sum of squares 1..%ld = %ld\n", Items, Sum);
    const bool Closed = uv_loop_close(&Loop) == 0;
    return Sum == Items * (Items + 1) * (2 * Items + 1) / 6 && Closed ? 0 : 1;
}
