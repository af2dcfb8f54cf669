// A Boost.Asio console program on the pool's Asio adapter: a coroutine
// awaits 100 tasks one after another and sums their squares, while a steady
// timer of the same io_context prints a line every 20 ms; both run on this
// thread, the tasks on the workers. Exits 0 when the sum is right.
//
//   velmora_asio_example [items]
#include <velmora/asioevents/AsioPoolEvents.h>
#include <velmora/tasks/Coroutine.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

using namespace velmora;

namespace {

long Square(long N) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // as if it were real work
    return N * N;
}

}  // namespace

int main(int argc, char** argv) {
    const long Items = argc > 1 ? std::atol(argv[1]) : 100;
    boost::asio::io_context Io;  // before the pool: it outlives the workers
    TVelmora2 Pool;              // on the thread that runs Io
    TAsioPoolEvents Events(Pool, Io.get_executor());
    std::optional Busy{boost::asio::make_work_guard(Io)};  // run() waits for the pool

    long Sum = 0;
    long Done = 0;
    auto SumSquares = [&]() -> TFireAndForget {
        for (long N = 1; N <= Items; ++N) {
            Sum += co_await Async(Pool, &Square, N);  // resumes on this thread, inside a slice
            ++Done;
        }
        Busy.reset();  // all done: run() returns once nothing else is queued
    };

    boost::asio::steady_timer Ticker(Io);
    std::function<void()> Tick = [&] {
        std::fprintf(stderr, "\r%ld of %ld", Done, Items);
        if (!Busy) return;
        Ticker.expires_after(std::chrono::milliseconds(20));
        Ticker.async_wait([&](const boost::system::error_code&) { Tick(); });
    };

    Pool.Start();
    SumSquares();
    Tick();
    Io.run();
    Pool.Stop();
    std::fprintf(stderr, "\n");
    std::printf("sum of squares 1..%ld = %ld\n", Items, Sum);
    return Sum == Items * (Items + 1) * (2 * Items + 1) / 6 ? 0 : 1;
}
