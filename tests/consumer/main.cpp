// The README's minimal program: queues work, starts the pool, drains it from
// a loop that sleeps until something arrives, stops. Exits 0 when every
// result came back.
#include <velmora/pool/Velmora2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

using namespace velmora;

struct TSquare : TObject {
    int Value = 0;
};

int main() {
    TVelmora2 Pool;
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        auto* Square = new TSquare;
        Square->Value = static_cast<TSquare*>(Data)->Value * static_cast<TSquare*>(Data)->Value;
        Results = Square;
    });
    long Sum = 0;
    Pool.SetThreadResultsCallback(
        [&](TObject*, TObject*& Results) { Sum += static_cast<TSquare*>(Results)->Value; });

    for (int I = 1; I <= 100; ++I) {
        auto Item = std::make_unique<TSquare>();
        Item->Value = I;
        Pool.AddWork(std::move(Item));
    }
    Pool.Start();
    while (!Pool.WorkFinished()) {
        Pool.WaitForIncoming(std::chrono::seconds(1));
        Pool.CheckIncomingMessages();
        Pool.CheckIncomingResults();
    }
    Pool.Stop();

    std::printf("sum of squares 1..100 = %ld\n", Sum);
    return Sum == 338350 ? 0 : 1;
}
