// The pool's Win32 adapter from the installed package (the Windows cross
// build, run under Wine): the results come to this thread's message loop
// through TWin32PoolEvents, and the loop ends on its OnWorkFinished. Exits 0
// when the sum is right.
#include <velmora/tasks/Task.h>
#include <velmora/win32events/Win32PoolEvents.h>

#include <windows.h>

#include <cstdio>

using namespace velmora;

int main() {
    TVelmora2 Pool;
    TWin32PoolEvents Events(Pool);
    Events.SetOnWorkFinished([] { PostQuitMessage(0); });
    long Sum = 0;
    for (long N = 1; N <= 100; ++N)
        Submit(
            Pool, [N] { return N * N; }, [&Sum](TOutcome<long> Square) { Sum += Square.Get(); });
    Pool.Start();
    MSG Message;
    while (GetMessageW(&Message, nullptr, 0, 0) > 0) DispatchMessageW(&Message);
    Pool.Stop();
    std::printf("through the Win32 adapter: sum of squares 1..100 = %ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
