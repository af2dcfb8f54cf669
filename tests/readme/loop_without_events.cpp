// Around the README's loop without events: a pool with work queued that
// squares the numbers 1 to 100, whose sum of squares the loop must collect
// before it stops.
#include <velmora/pool/Velmora2.h>

#include <chrono>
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

#include "loop_without_events.inc"

    std::printf("%ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
