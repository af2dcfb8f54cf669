// The Mandelbrot set, rendered in tiles on a worker pool and painted as the
// tiles arrive; a click zooms in, a right click zooms out, Cancel (or Escape)
// stops the render in progress. The window is in MandelbrotWindow.h, the
// arithmetic in Fractal.h.
//
// Usage: velmora_mandelbrot_example [--auto-quit]
//   --auto-quit  plays a short script while the views are still coming in:
//                zooms in once the first view has 100 tiles (so that the
//                zoom removes most of its queued tiles), zooms again at the
//                first tile of the new view, from inside the drain that
//                painted it, zooms out after 30 tiles, cancels the next view after 50
//                tiles (from inside the drain too), then zooms out and lets
//                that view complete. It exits 0 when every tile painted came
//                from the group of the view on screen, none after its render
//                was cancelled, every view finished exactly once and as
//                planned, with as many tiles painted as its group counts
//                done, and the last view was painted whole; 1 when a check
//                fails; 2 when the views have not all finished within 100 s;
//                3 when the first zoom came too late to remove any queued
//                tile. With QT_QPA_PLATFORM=offscreen it needs no display; the
//                tests run it so.
// Each view that finishes prints a line such as
//   view 2 complete: 3750 tiles in 1520 ms; the zoom cancelled 3571 queued tiles of the view before
//   view 4 cancelled: 50 of 3750 tiles done in 230 ms
//   view 1 left: 412 of 3750 tiles done, 3338 cancelled, in 380 ms
// which scripts/screenshot-mandelbrot waits for.
//
// A plain QApplication and QWidget, not the window layer's TApplication and
// forms: the picture is a widget of its own, painted by hand and clicked on,
// which is what QWidget is made for. Besides the pool and its work groups,
// all this program uses of the library is its Qt adapter, TPoolEvents, which
// brings the pool's results to Qt's event loop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QStringList>
#include <QTimer>

#include "MandelbrotWindow.h"

namespace {

using velmora::TWorkGroup;

// The --auto-quit run. It knows nothing of how the window tells views apart:
// it checks each tile against the group the pool handed it out for.
class TAutoQuit {
public:
    static constexpr std::uint64_t Views = 5;

    explicit TAutoQuit(TMandelbrotWindow& AWindow) : Window(AWindow) {}

    void TilePainted(const TWorkGroup* From, std::int32_t Index) {
        if (Over) return;
        const std::uint64_t View = Window.ViewNumber();
        if (From == nullptr || From != Window.RenderGroup())
            return Fail(1, "a tile that is not of the view on screen was painted");
        if (View == CancelledView) return Fail(1, "a tile was painted after its render was cancelled");
        if (!Paints[View].insert(Index).second) return Fail(1, "a tile was painted twice");
        const std::size_t Painted = Paints[View].size();
        // The script. A zoom from a zero timer comes after the drain that
        // painted this tile, as a click would; the others come from inside
        // the drain, with more of the view being left likely queued behind.
        if (View == 1 && Painted == 100)
            Later([this] { Window.ZoomAt({737, 189}, 2); });  // the bulb at the top
        if (View == 2 && Painted == 1) Window.ZoomAt(Centre, 2);
        if (View == 3 && Painted == 30) Later([this] { Window.ZoomAt(Centre, 0.5); });
        if (View == 4 && Painted == 50) {
            CancelledView = View;
            Window.findChild<QAbstractButton*>("cancel")->click();
        }
    }

    void ViewFinished(const TRenderStats& Stats) {
        if (Over) return;
        if (Stats.View == 0 || Stats.View > Views) return Fail(1, "a view the script did not make finished");
        if (!Finished.insert(Stats.View).second) return Fail(1, "a view finished twice");
        if (Stats.End != Planned(Stats.View)) return Fail(1, "a view did not end as the script planned");
        const velmora::TGroupCounts& Tiles = Stats.Tiles;
        if (Tiles.Out() != 0 || Tiles.Failed != 0)
            return Fail(1, "a view finished with tiles unsettled or failed");
        if (Tiles.Done != Paints[Stats.View].size() || Stats.Repeated != 0)
            return Fail(1, "a group counted other tiles done than were painted once each");
        if (Stats.View == 2 && Stats.CancelledBefore == 0)
            return Fail(3, "the first zoom came too late to remove any queued tile");
        if (Stats.End == TViewEnd::Cancelled) {
            if (!Window.findChild<QLabel*>("status")->text().startsWith("Cancelled"))
                return Fail(1, "the status line does not say that the render was cancelled");
            Later([this] { Window.ZoomAt(Centre, 0.5); });  // renders again
        }
        if (Finished.size() == Views) {
            Over = true;
            QCoreApplication::exit(0);
        }
    }

private:
    static constexpr QPoint Centre{600, 400};  // of the default 1200 x 800 image

    // Every view is left for the next, but the fourth, cancelled, and the
    // last, complete.
    static TViewEnd Planned(std::uint64_t View) {
        if (View == 4) return TViewEnd::Cancelled;
        return View == Views ? TViewEnd::Complete : TViewEnd::Left;
    }

    template <class TStep>
    void Later(TStep Step) {
        QTimer::singleShot(0, &Window, Step);
    }
    // The first verdict stands: a later call of exit would replace its code.
    void Fail(int Code, const char* Why) {
        Over = true;
        std::fprintf(stderr, "%s\n", Why);
        QCoreApplication::exit(Code);
    }

    TMandelbrotWindow& Window;
    bool Over = false;
    std::uint64_t CancelledView = 0;
    std::map<std::uint64_t, std::set<std::int32_t>> Paints;  // per view: the tiles painted
    std::set<std::uint64_t> Finished;                        // the views that finished
};

void Print(const TRenderStats& Stats) {
    const auto View = static_cast<unsigned long long>(Stats.View);
    const auto Done = static_cast<unsigned long long>(Stats.Tiles.Done);
    const auto Added = static_cast<unsigned long long>(Stats.Tiles.Added);
    const auto Ms = static_cast<long long>(Stats.Milliseconds);
    switch (Stats.End) {
        case TViewEnd::Complete:
            std::printf("view %llu complete: %llu tiles in %lld ms", View, Done, Ms);
            if (Stats.CancelledBefore > 0)
                std::printf("; the zoom cancelled %d queued tiles of the view before", Stats.CancelledBefore);
            break;
        case TViewEnd::Cancelled:
            std::printf("view %llu cancelled: %llu of %llu tiles done in %lld ms", View, Done, Added, Ms);
            break;
        case TViewEnd::Left:
            std::printf("view %llu left: %llu of %llu tiles done, %llu cancelled, in %lld ms", View, Done,
                        Added, static_cast<unsigned long long>(Stats.Tiles.Cancelled), Ms);
            break;
    }
    std::printf("\n");
    if (Stats.Repeated > 0) std::printf("  %d tiles arrived twice\n", Stats.Repeated);
    std::fflush(stdout);
}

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
    Window.SetOnViewFinished([&](const TRenderStats& Stats) {
        Print(Stats);
        if (AutoQuit) Check.ViewFinished(Stats);
    });
    if (AutoQuit) {
        Window.SetOnTilePainted(
            [&](const TWorkGroup* From, std::int32_t Index) { Check.TilePainted(From, Index); });
        // Not a poll: fires once, only when the views did not finish in time.
        QTimer::singleShot(std::chrono::seconds(100), [] {
            std::fprintf(stderr, "the views did not all finish within 100 s\n");
            QCoreApplication::exit(2);
        });
    }

    Window.show();
    return App.exec();
}
