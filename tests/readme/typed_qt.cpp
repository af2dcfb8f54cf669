// Around the README's coroutine slot: a QCoreApplication program (the
// adapter needs Qt Core only) whose window object solves the puzzles 1 to
// 100 (their squares) and one that has no solution. Show and ShowError
// check that they run on the GUI thread; the adapter's WorkFinished ends
// the loop once every coroutine has resumed.
#include <velmora/pool/Velmora2.h>
#include <velmora/qtevents/PoolEvents.h>
#include <velmora/tasks/Coroutine.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

using namespace velmora;

namespace {

class TUnsolvable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

long Solve(int Puzzle) {
    if (Puzzle < 0) throw TUnsolvable("puzzle " + std::to_string(Puzzle) + " has no solution");
    return static_cast<long>(Puzzle) * Puzzle;
}

bool OnGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

class TWindow : public QObject {
public:
    explicit TWindow(TVelmora2& APool) : Pool(APool) {}

    TFireAndForget OnSolve(int Puzzle);

    long Sum = 0;
    int Unsolvable = 0;
    bool Elsewhere = false;

private:
    void Show(long Solution) {
        Elsewhere = Elsewhere || !OnGuiThread();
        Sum += Solution;
    }
    void ShowError(const char*) {
        Elsewhere = Elsewhere || !OnGuiThread();
        ++Unsolvable;
    }

    TVelmora2& Pool;
};

}  // namespace

#include "typed_qt.inc"

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    TVelmora2 Pool;
    TWindow Window(Pool);
    auto* Events = new TPoolEvents(Pool, &Window);
    QObject::connect(Events, &TPoolEvents::WorkFinished, &Window, [] { QCoreApplication::quit(); });
    Pool.Start();
    for (int Puzzle = 1; Puzzle <= 100; ++Puzzle) Window.OnSolve(Puzzle);
    Window.OnSolve(-1);
    const int Status = QCoreApplication::exec();
    std::printf("%ld, %d unsolvable\n", Window.Sum, Window.Unsolvable);
    return Status == 0 && !Window.Elsewhere ? 0 : 1;
}
