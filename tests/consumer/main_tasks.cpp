// The typed layer from the installed headers (Velmora2::Tasks, or the pool's
// pkg-config flags: it is header-only): a group of typed tasks, drained
// until it has finished. Exits 0 when every value came back.
#include <velmora/tasks/Task.h>

#include <chrono>
#include <cstdio>

using namespace velmora;

int main() {
    TVelmora2 Pool;
    TWorkGroup Squares(Pool);
    long Sum = 0;
    for (long N = 1; N <= 100; ++N)
        Submit(
            Squares, [N] { return N * N; }, [&Sum](TOutcome<long> Square) { Sum += Square.Get(); });
    Pool.Start();
    if (!Squares.WaitUntilFinished(std::chrono::seconds(60))) return 1;
    std::printf("sum of squares 1..100, typed = %ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
