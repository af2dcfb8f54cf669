// The pool's GLib adapter from the installed package: the results come to a
// GLib main loop through TGLibPoolEvents, nothing polls, and the loop ends
// on the adapter's OnWorkFinished. Exits 0 when every result came back
// before it, 2 when it did not come within a minute.
#include <velmora/glibevents/GLibPoolEvents.h>

#include <glib.h>

#include <cstdio>
#include <memory>

using namespace velmora;

struct TSquare : TObject {
    int Value = 0;
};

int main() {
    constexpr int Items = 100;
    GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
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
    TGLibPoolEvents Events(Pool);
    Events.SetOnWorkFinished([Loop] { g_main_loop_quit(Loop); });
    for (int I = 1; I <= Items; ++I) {
        auto Item = std::make_unique<TSquare>();
        Item->Value = I;
        Pool.AddWork(std::move(Item));
    }
    bool Late = false;
    struct TLate {
        GMainLoop* Loop;
        bool* Late;
    } Timeout{Loop, &Late};
    g_timeout_add_seconds(
        60,
        [](gpointer Data) -> gboolean {
            *static_cast<TLate*>(Data)->Late = true;
            g_main_loop_quit(static_cast<TLate*>(Data)->Loop);
            return G_SOURCE_REMOVE;
        },
        &Timeout);
    Pool.Start();
    g_main_loop_run(Loop);
    Pool.Stop();
    g_main_loop_unref(Loop);

    std::printf("through the GLib adapter: %d results, sum of squares 1..100 = %ld\n", Received, Sum);
    if (Late) return 2;
    return Received == Items && Sum == 338350 ? 0 : 1;
}
