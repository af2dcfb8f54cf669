// Around the README's Win32 snippet, for the Windows cross build (built by
// tests/win32events, run under Wine): a pool that squares the numbers 1 to
// 100 and adds up the squares; the snippet's OnWorkFinished ends the
// message loop, so the sum printed is whole only if it came after the last
// result.
#include <velmora/pool/Velmora2.h>
#include <velmora/win32events/Win32PoolEvents.h>

#include <windows.h>

#include <cstdio>
#include <memory>
#include <utility>

using namespace velmora;

namespace {

struct TSquare : TObject {
    int Value = 0;
};

}  // namespace

int main() {
    TVelmora2 Pool;
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        static_cast<TSquare*>(Data)->Value *= static_cast<TSquare*>(Data)->Value;
        std::swap(Data, Results);
    });
    long Sum = 0;
    Pool.SetThreadResultsCallback(
        [&Sum](TObject*, TObject*& Results) { Sum += static_cast<TSquare*>(Results)->Value; });
    for (int I = 1; I <= 100; ++I) {
        auto Item = std::make_unique<TSquare>();
        Item->Value = I;
        Pool.AddWork(std::move(Item));
    }

#include "win32_events.inc"

    Pool.Stop();
    std::printf("%ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
