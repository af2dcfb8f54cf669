// TMandelbrotWindow: the Mandelbrot set, computed in tiles on a worker pool
// and painted tile by tile as the results arrive, with a progress bar and a
// status line. A click zooms in 2x, centred on the point clicked, a right
// click zooms out; the tiles of the view being left are dropped.
//
// The round trip of a tile:
//   ZoomAt/Render, GUI thread: a TTileWork per tile, stamped with the
//       view's generation, goes to the pool (AddWork).
//   Worker: a tile whose generation is no longer the current one is
//       skipped (no result); the others are computed into a TTilePixels.
//   TPoolEvents, GUI thread: the results handler paints each tile of the
//       current generation and ignores the rest.
// Nothing polls: the pool's results reach the window as Qt events.
#pragma once

#include <atomic>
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

// What a finished view took.
struct TRenderStats {
    std::uint64_t Generation = 0;  // 1 for the first view, one more per zoom
    std::int32_t Tiles = 0;
    std::int64_t Milliseconds = 0;
    std::int64_t StaleSkipped = 0;  // tiles of older views the workers skipped, so far
    std::int32_t Repeated = 0;      // tiles that arrived twice: none, as the pool hands each result out once
};

class TMandelbrotWindow : public QWidget {
public:
    static constexpr int TileSize = 16;

    explicit TMandelbrotWindow(QSize ImageSize = {1200, 800});

    // Shows the view magnified Factor times (2 zooms in, 0.5 out), centred
    // on the point under Pixel of the image, and starts rendering it.
    void ZoomAt(QPoint Pixel, double Factor);

    // Called once each view is complete, after its last tile was painted.
    void SetOnViewComplete(std::function<void(const TRenderStats&)> Handler) {
        FOnViewComplete = std::move(Handler);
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

    TView FView;
    std::uint64_t FGeneration = 0;  // of the view on screen; GUI thread only
    std::int32_t FTilesTotal = 0;
    std::int32_t FTilesDone = 0;
    std::int32_t FRepeated = 0;
    std::vector<bool> FPainted;  // per tile of the view on screen
    QElapsedTimer FClock;        // since the view was started
    std::function<void(const TRenderStats&)> FOnViewComplete;

    // Read by the workers: the generation worth computing, and the tiles
    // they skipped. Declared before the pool, so they outlive its workers.
    std::atomic<std::uint64_t> FCurrentGeneration{0};
    std::atomic<std::int64_t> FStaleSkipped{0};
    // The last member, so destroyed first: it waits for the tiles being
    // computed and stops its workers before anything they use goes away.
    velmora::TVelmora2 FPool;
};
