// TMandelbrotWindow: the Mandelbrot set, computed in tiles on a worker pool
// and painted tile by tile as the results arrive, with a progress bar and a
// status line. A click zooms in 2x, centred on the point clicked, a right
// click zooms out; the tiles of the view being left are dropped.
//
// The round trip of a tile:
//   ZoomAt/Render, GUI thread: the tiles of the views before that are still
//       queued are withdrawn from the pool (Withdraw); then a TTileWork per
//       tile, stamped with the new view's generation, goes to the pool
//       (AddWork).
//   Worker: computes the tile into a TTilePixels.
//   TPoolEvents, GUI thread: the results handler paints each tile of the
//       current generation and ignores the few of older views that workers
//       were already computing when the zoom came.
// Nothing polls: the pool's results reach the window as Qt events.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QSize>
#include <QWidget>

#include <velmora/pool/Velmora2.h>

#include "Fractal.h"

class QLabel;
class QProgressBar;

// What a finished view took, and what the zoom to it left behind.
struct TRenderStats {
    std::uint64_t Generation = 0;  // 1 for the first view, one more per zoom
    std::int32_t Tiles = 0;
    std::int64_t Milliseconds = 0;
    std::int32_t Repeated = 0;  // tiles that arrived twice: none, as the pool hands each result out once
    // Tiles of the views before: the queued ones that the zoom to this view
    // withdrew, the ones workers had taken by then (they still arrive), and
    // how many of those have arrived since, to be ignored. Late never
    // exceeds InFlight: a withdrawn tile never reaches a worker.
    std::int32_t Dropped = 0;
    std::int32_t InFlight = 0;
    std::int32_t Late = 0;
};

class TMandelbrotWindow : public QWidget {
public:
    static constexpr int TileSize = 16;

    explicit TMandelbrotWindow(QSize ImageSize = {1200, 800});

    // Shows the view magnified Factor times (2 zooms in, 0.5 out), centred
    // on the point under Pixel of the image, and starts rendering it.
    void ZoomAt(QPoint Pixel, double Factor);

    // The view on screen: 1 for the first, one more per zoom.
    std::uint64_t Generation() const { return FGeneration; }

    // Called once each view is complete, after its last tile was painted.
    void SetOnViewComplete(std::function<void(const TRenderStats&)> Handler) {
        FOnViewComplete = std::move(Handler);
    }

    // Called after each tile goes into the picture, with the generation of
    // the view it belongs to and its index in that view.
    void SetOnTilePainted(std::function<void(std::uint64_t Generation, std::int32_t Index)> Handler) {
        FOnTilePainted = std::move(Handler);
    }

private:
    class TCanvas;
    struct TTileWork;
    struct TTilePixels;

    void Render();
    void PaintTile(const TTilePixels& Tile);
    void ShowProgress();
    QRect TileRect(std::int32_t Index) const;

    const QSize FImageSize;
    TCanvas* FCanvas = nullptr;  // child widgets, owned by this window
    QProgressBar* FProgress = nullptr;
    QLabel* FStatus = nullptr;

    // All on the GUI thread.
    TView FView;
    std::uint64_t FGeneration = 0;  // of the view on screen
    std::int32_t FTilesTotal = 0;
    std::int32_t FTilesDone = 0;
    std::int32_t FRepeated = 0;
    std::vector<bool> FPainted;     // per tile of the view on screen
    std::int32_t FOutstanding = 0;  // tiles of any view given to the pool, not yet arrived or withdrawn
    std::int32_t FDropped = 0;      // by the zoom to the view on screen; see TRenderStats
    std::int32_t FInFlight = 0;
    std::int32_t FLate = 0;
    QElapsedTimer FClock;  // since the view was started
    std::function<void(const TRenderStats&)> FOnViewComplete;
    std::function<void(std::uint64_t, std::int32_t)> FOnTilePainted;

    // The last member, so destroyed first: it waits for the tiles being
    // computed and stops its workers before anything they use goes away.
    velmora::TVelmora2 FPool;
};
