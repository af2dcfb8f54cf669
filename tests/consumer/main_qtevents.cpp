// The pool's Qt adapter from the installed package, in a program with Qt
// Core only (a QCoreApplication, no Widgets): the results come to the loop as
// events through TPoolEvents, nothing polls, and the loop ends on the
// adapter's WorkFinished signal (whose code, made by moc, the library
// carries). Exits 0 when every result came back before it, 2 when the signal
// did not come within a minute.
#include <velmora/qtevents/PoolEvents.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace velmora;

struct TSquare : TObject {
    int Value = 0;
};

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    constexpr int Items = 100;
    TVelmora2 Pool;
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        auto* Square = new TSquare;
        Square->Value = static_cast<TSquare*>(Data)->Value * static_cast<TSquare*>(Data)->Value;
        Results = Square;
    });
    int Received = 0;
    long Sum = 0;
    Pool.SetThreadResultsCallback([&](TObject*, TObject*& Results) {
        Sum += static_cast<TSquare*>(Results)->Value;
        ++Received;
    });
    TPoolEvents Events(Pool);
    QObject::connect(&Events, &TPoolEvents::WorkFinished, &App, &QCoreApplication::quit);

    for (int I = 1; I <= Items; ++I) {
        auto Item = std::make_unique<TSquare>();
        Item->Value = I;
        Pool.AddWork(std::move(Item));
    }
    Pool.Start();
    QTimer::singleShot(60000, [] { QCoreApplication::exit(2); });  // only if the signal goes missing
    const int Code = QCoreApplication::exec();
    Pool.Stop();

    std::printf("through the Qt adapter: %d results, sum of squares 1..100 = %ld\n", Received, Sum);
    if (Code != 0) return Code;
    return Received == Items && Sum == 338350 ? 0 : 1;
}
