// TMandelbrotWindow: the Mandelbrot set, computed in tiles on a worker pool
// and painted tile by tile as the results arrive, with a progress bar, a
// Cancel button and a status line. A click zooms in 2x, centred on the point
// clicked, a right click zooms out; the tiles of the view being left are
// dropped.
//
// Each view is rendered by one work group (velmora/pool/WorkGroup.h). The
// round trip of a tile:
//   Render, GUI thread: the zoom cancels the group of the view it leaves (its
//       queued tiles are removed, and nothing of it is handed out any more),
//       then queues a TTileWork per tile of the new view through a new group.
//   Worker: computes the tile into a TTilePixels.
//   TPoolEvents, GUI thread: the results handler paints every tile it is
//       handed, all of the view on screen. After each slice the group's
//       progress callback moves the progress bar; its finished callback
//       writes the status line's last word, once the view is complete or
//       cancelled.
// Nothing polls: the pool's results and the group's callbacks reach the
// window as Qt events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QSize>
#include <QWidget>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>

#include "Fractal.h"

class QLabel;
class QProgressBar;
class QPushButton;

// How the render of a view ended.
enum class TViewEnd : std::uint8_t {
    Complete,   // every tile was painted
    Cancelled,  // by the Cancel button: the tiles painted so far stay on screen
    Left,       // a zoom moved on to another view
};

// What became of the render of a view, told once its group has finished.
struct TRenderStats {
    std::uint64_t View = 0;  // 1 for the first view, one more per zoom
    TViewEnd End = TViewEnd::Complete;
    // The group's counts at the end: Done is the tiles painted; Cancelled,
    // those the Cancel button or the zoom away dropped, queued or computing.
    velmora::TGroupCounts Tiles;
    std::int64_t Milliseconds = 0;     // from the start of the render to its end
    std::int32_t Repeated = 0;         // tiles handed out twice: none, as the pool hands each result out once
    std::int32_t CancelledBefore = 0;  // queued tiles of the view before that the zoom to this one removed
};

class TMandelbrotWindow : public QWidget {
public:
    static constexpr int TileSize = 16;

    explicit TMandelbrotWindow(QSize ImageSize = {1200, 800});

    // Shows the view magnified Factor times (2 zooms in, 0.5 out), centred
    // on the point under Pixel of the image, and starts rendering it.
    void ZoomAt(QPoint Pixel, double Factor);

    // What the Cancel button does: cancels the render in progress. The tiles
    // painted so far stay; the next zoom renders again.
    void CancelRender();

    // The view on screen: 1 for the first, one more per zoom.
    std::uint64_t ViewNumber() const { return FViewNumber; }
    // The group rendering the view on screen.
    const velmora::TWorkGroup* RenderGroup() const { return FTiles.get(); }

    // Called exactly once per view, when its group has finished: the view on
    // screen when it is complete or cancelled, a view left behind once the
    // tiles of it that workers were computing have ended.
    void SetOnViewFinished(std::function<void(const TRenderStats&)> Handler) {
        FOnViewFinished = std::move(Handler);
    }

    // Called after each tile goes into the picture, with the group the pool
    // handed it out for (TVelmora2::CurrentGroup()) and its index in the
    // view. For checks: the window itself needs neither.
    void SetOnTilePainted(std::function<void(const velmora::TWorkGroup* From, std::int32_t Index)> Handler) {
        FOnTilePainted = std::move(Handler);
    }

private:
    class TCanvas;
    struct TTileWork;
    struct TTilePixels;

    void Render();
    void LeaveView();
    void PaintTile(const TTilePixels& Tile);
    void ShowProgress(const velmora::TWorkGroup& Group, const velmora::TGroupCounts& Counts);
    void ViewFinished(const velmora::TWorkGroup& Group);
    QRect TileRect(std::int32_t Index) const;

    const QSize FImageSize;
    TCanvas* FCanvas = nullptr;  // child widgets, owned by this window
    QProgressBar* FProgress = nullptr;
    QPushButton* FCancel = nullptr;
    QLabel* FStatus = nullptr;

    // All on the GUI thread.
    TView FView;
    std::uint64_t FViewNumber = 0;  // of the view on screen
    // The group of the view on screen; its callbacks drive the progress bar
    // and the status line.
    std::unique_ptr<velmora::TWorkGroup> FTiles;
    bool FViewEnded = false;            // FTiles' finished callback has run
    std::vector<bool> FPainted;         // per tile of the view on screen
    std::int32_t FRepeated = 0;         // see TRenderStats
    std::int32_t FCancelledBefore = 0;  // by the zoom to the view on screen
    QElapsedTimer FClock;               // since the view on screen was started
    // The groups of views left behind, cancelled, each kept until its
    // finished callback has run, which then lets it go.
    std::vector<std::unique_ptr<velmora::TWorkGroup>> FLeaving;
    std::function<void(const TRenderStats&)> FOnViewFinished;
    std::function<void(const velmora::TWorkGroup*, std::int32_t)> FOnTilePainted;

    // The last member, so destroyed first: it waits for the tiles being
    // computed and stops its workers before anything they use goes away. It
    // settles the groups' items and calls none of their callbacks; the
    // groups, destroyed after it, then have nothing left to do.
    velmora::TVelmora2 FPool;
};
