// The Mandelbrot set, rendered in tiles on a worker pool and painted as the
// tiles arrive; a click zooms in, a right click zooms out. The window is in
// MandelbrotWindow.h, the arithmetic in Fractal.h.
//
// Usage: velmora_mandelbrot_example [--auto-quit]
//   --auto-quit  starts rendering the first view, zooms in once its first
//                100 tiles are painted (so that the zoom drops most of its
//                tiles from the queue), renders the new view and exits:
//                0 when every tile of the new view was painted exactly once
//                and no tile of the first view was painted after the zoom;
//                1 when that fails, or a tile the zoom dropped arrived after
//                all; 2 when the new view is not complete within 60 s; 3
//                when the zoom came too late to drop anything. With
//                QT_QPA_PLATFORM=offscreen it needs no display; the tests
//                run it so.
// Each view that is complete prints a line such as
//   view 2 complete: 3750 tiles in 1520 ms; the zoom dropped 3571 queued tiles, 2 arrived late
// which scripts/screenshot-mandelbrot waits for.
//
// A plain QApplication and QWidget, not the window layer's TApplication and
// forms: the picture is a widget of its own, painted by hand and clicked on,
// which is what QWidget is made for. Besides the pool, all this program uses
// of the library is its Qt adapter, TPoolEvents, which brings the pool's
// results to Qt's event loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include "MandelbrotWindow.h"

namespace {

// The --auto-quit run: zooms in while the first view is still coming in, and
// watches every tile that goes into the picture from then on.
class TAutoQuit {
public:
    // Early: most of the first view's tiles are still queued then.
    static constexpr std::int32_t ZoomAfterTiles = 100;

    explicit TAutoQuit(TMandelbrotWindow& AWindow) : Window(AWindow) {}

    void TilePainted(std::uint64_t Generation, std::int32_t Index) {
        if (ZoomedTo == 0) {
            // As a click would, the zoom comes as an event, after the drain
            // that painted this tile.
            if (++FirstViewTiles == ZoomAfterTiles) QTimer::singleShot(0, &Window, [this] { Zoom(); });
            return;
        }
        if (Generation < ZoomedTo)
            ++OldTilesAfterZoom;
        else
            ++Paints[Index];
    }

    void ViewComplete(const TRenderStats& Stats) {
        if (Stats.Generation != ZoomedTo) return;  // the first view, had it beaten the zoom
        const bool EachOnce =
            Stats.Repeated == 0 && static_cast<std::int32_t>(Paints.size()) == Stats.Tiles &&
            std::all_of(Paints.begin(), Paints.end(), [](const auto& Tile) { return Tile.second == 1; });
        if (!EachOnce) return Quit(1, "a tile of the new view was not painted exactly once");
        if (OldTilesAfterZoom > 0) return Quit(1, "tiles of the first view were painted after the zoom");
        if (Stats.Late > Stats.InFlight) return Quit(1, "a tile that the zoom dropped arrived after all");
        if (Stats.Dropped == 0) return Quit(3, "the zoom came too late to drop any queued tile");
        QCoreApplication::exit(0);
    }

private:
    void Zoom() {
        // As a click on the bulb at the top of the set would (in the default
        // 1200 x 800 image; scripts/screenshot-mandelbrot clicks there).
        Window.ZoomAt({737, 189}, 2);
        ZoomedTo = Window.Generation();
    }

    static void Quit(int Code, const char* Why) {
        std::fprintf(stderr, "%s\n", Why);
        QCoreApplication::exit(Code);
    }

    TMandelbrotWindow& Window;
    std::uint64_t ZoomedTo = 0;  // the view the zoom showed; 0 before it
    std::int32_t FirstViewTiles = 0;
    std::int32_t OldTilesAfterZoom = 0;
    std::map<std::int32_t, std::int32_t> Paints;  // per tile of the new view: times painted
};

}  // namespace

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    const QStringList Arguments = App.arguments().mid(1);
    const bool AutoQuit = Arguments == QStringList{"--auto-quit"};
    if (!Arguments.isEmpty() && !AutoQuit) {
        std::fprintf(stderr, "usage: %s [--auto-quit]\n", argv[0]);
        return 2;
    }

    TMandelbrotWindow Window;
    TAutoQuit Check(Window);
    Window.SetOnViewComplete([&](const TRenderStats& Stats) {
        std::printf("view %llu complete: %d tiles in %lld ms",
                    static_cast<unsigned long long>(Stats.Generation), Stats.Tiles,
                    static_cast<long long>(Stats.Milliseconds));
        if (Stats.Generation > 1)
            std::printf("; the zoom dropped %d queued tiles, %d arrived late", Stats.Dropped, Stats.Late);
        std::printf("\n");
        if (Stats.Repeated > 0) std::printf("  %d tiles arrived twice\n", Stats.Repeated);
        std::fflush(stdout);
        if (AutoQuit) Check.ViewComplete(Stats);
    });
    if (AutoQuit) {
        Window.SetOnTilePainted(
            [&](std::uint64_t Generation, std::int32_t Index) { Check.TilePainted(Generation, Index); });
        // Not a poll: fires once, only when the views did not complete in time.
        QTimer::singleShot(std::chrono::seconds(60), [] {
            std::fprintf(stderr, "the views were not complete within 60 s\n");
            QCoreApplication::exit(2);
        });
    }

    Window.show();
    return App.exec();
}
