// The pool's libuv adapter from the installed package: typed tasks'
// continuations run on the loop's thread through TUvPoolEvents, which goes
// when the work has finished and so ends uv_run. Exits 0 when the sum is
// right and the loop closes with no handle left.
#include <velmora/tasks/Task.h>
#include <velmora/uvevents/UvPoolEvents.h>

#include <uv.h>

#include <cstdio>
#include <memory>

using namespace velmora;

int main() {
    uv_loop_t Loop;
    uv_loop_init(&Loop);
    TVelmora2 Pool;
    auto Events = std::make_unique<TUvPoolEvents>(Pool, &Loop);
    Events->SetOnWorkFinished([&Events] { Events.reset(); });
    long Sum = 0;
    for (long N = 1; N <= 100; ++N)
        Submit(
            Pool, [N] { return N * N; }, [&Sum](TOutcome<long> Square) { Sum += Square.Get(); });
    Pool.Start();
    uv_run(&Loop, UV_RUN_DEFAULT);
    Pool.Stop();
    const bool Closed = uv_loop_close(&Loop) == 0;
    std::printf("through the libuv adapter: sum of squares 1..100 = %ld\n", Sum);
    return Sum == 338350 && Closed ? 0 : 1;
}
