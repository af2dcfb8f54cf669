// The Mandelbrot set, rendered in tiles on a worker pool and painted as the
// tiles arrive; a click zooms in, a right click zooms out. The window is in
// MandelbrotWindow.h, the arithmetic in Fractal.h.
//
// Usage: velmora_mandelbrot_example [--auto-quit]
//   --auto-quit  renders the first view, zooms in once, renders that view
//                and exits: 0 when every tile of it was painted exactly
//                once, 1 when one came twice, 2 when it is not complete
//                within 60 s. With QT_QPA_PLATFORM=offscreen it needs no
//                display; the tests run it so.
// Each view that is complete prints a line such as
//   view 1 complete: 3750 tiles in 1520 ms, 0 stale tiles skipped
// which scripts/screenshot-mandelbrot waits for.
//
// A plain QApplication and QWidget, not the window layer's TApplication and
// forms: the picture is a widget of its own, painted by hand and clicked on,
// which is what QWidget is made for. All this program needs of the window
// layer is TPoolEvents, which brings the pool's results to Qt's event loop.
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include "MandelbrotWindow.h"

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    const QStringList Arguments = App.arguments().mid(1);
    const bool AutoQuit = Arguments == QStringList{"--auto-quit"};
    if (!Arguments.isEmpty() && !AutoQuit) {
        std::fprintf(stderr, "usage: %s [--auto-quit]\n", argv[0]);
        return 2;
    }

    TMandelbrotWindow Window;
    Window.SetOnViewComplete([&](const TRenderStats& Stats) {
        std::printf("view %llu complete: %d tiles in %lld ms, %lld stale tiles skipped\n",
                    static_cast<unsigned long long>(Stats.Generation), Stats.Tiles,
                    static_cast<long long>(Stats.Milliseconds), static_cast<long long>(Stats.StaleSkipped));
        if (Stats.Repeated > 0) std::printf("  %d tiles arrived twice\n", Stats.Repeated);
        std::fflush(stdout);
        if (!AutoQuit) return;
        if (Stats.Generation == 1) {
            // As a click on the bulb at the top of the set would (in the
            // default 1200 x 800 image; scripts/screenshot-mandelbrot clicks there).
            Window.ZoomAt({737, 189}, 2);
        } else {
            QCoreApplication::exit(Stats.Repeated == 0 ? 0 : 1);
        }
    });
    if (AutoQuit) {
        // Not a poll: fires once, only when the views did not complete in time.
        QTimer::singleShot(std::chrono::seconds(60), [] {
            std::fprintf(stderr, "the views were not complete within 60 s\n");
            QCoreApplication::exit(2);
        });
    }

    Window.show();
    return App.exec();
}
