// Around the README's Qt snippet: a QCoreApplication program (the adapter
// needs Qt Core only) whose pool squares the numbers 1 to 100; Show adds up
// the squares, and ShowDone, called on the adapter's WorkFinished signal,
// ends the loop: the sum printed is whole only if the signal came after the
// last result.
#include <velmora/pool/Velmora2.h>
#include <velmora/qtevents/PoolEvents.h>

#include <QCoreApplication>
#include <QObject>

#include <cstdio>
#include <memory>
#include <utility>

using namespace velmora;

namespace {

struct TSquare : TObject {
    int Value = 0;
};

long Sum = 0;

void Show(TObject* Result) { Sum += static_cast<TSquare*>(Result)->Value; }

void ShowDone() { QCoreApplication::quit(); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    QObject Window;
    TVelmora2 Pool;
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        static_cast<TSquare*>(Data)->Value *= static_cast<TSquare*>(Data)->Value;
        std::swap(Data, Results);
    });
    for (int I = 1; I <= 100; ++I) {
        auto Item = std::make_unique<TSquare>();
        Item->Value = I;
        Pool.AddWork(std::move(Item));
    }

#include "qt_events.inc"

    const int Status = QCoreApplication::exec();
    std::printf("%ld\n", Sum);
    return Status;
}
