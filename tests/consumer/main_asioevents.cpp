// The pool's Asio adapter from the installed package: coroutines await the
// tasks on an io_context's thread through TAsioPoolEvents. Exits 0 when the
// sum is right.
#include <velmora/asioevents/AsioPoolEvents.h>
#include <velmora/tasks/Coroutine.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <optional>

using namespace velmora;

namespace {
long Square(long N) { return N * N; }
}  // namespace

int main() {
    boost::asio::io_context Io;
    TVelmora2 Pool;
    TAsioPoolEvents Events(Pool, Io.get_executor());
    std::optional Busy{boost::asio::make_work_guard(Io)};
    long Sum = 0;
    auto SumSquares = [&]() -> TFireAndForget {
        for (long N = 1; N <= 100; ++N) Sum += co_await Async(Pool, &Square, N);
        Busy.reset();
    };
    Pool.Start();
    SumSquares();
    Io.run_for(std::chrono::seconds(60));
    Pool.Stop();
    std::printf("through the Asio adapter: sum of squares 1..100 = %ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
