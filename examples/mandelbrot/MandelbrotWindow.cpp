#include "MandelbrotWindow.h"

#include <memory>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <velmora/qt/PoolEvents.h>

using namespace velmora;

// A tile to compute: which one, of which view.
struct TMandelbrotWindow::TTileWork : TObject {
    std::uint64_t Generation = 0;
    std::int32_t Index = 0;
    QRect Rect;
    QSize ImageSize;
    TView View;
};

// A computed tile.
struct TMandelbrotWindow::TTilePixels : TObject {
    std::uint64_t Generation = 0;
    std::int32_t Index = 0;
    QImage Pixels;
};

// The picture: an image as large as the view, painted into tile by tile,
// that reports clicks.
class TMandelbrotWindow::TCanvas : public QWidget {
public:
    TCanvas(QSize Size, QWidget* Parent) : QWidget(Parent), Picture(Size, QImage::Format_RGB32) {
        Picture.fill(Qt::black);
        setFixedSize(Size);
        setAttribute(Qt::WA_OpaquePaintEvent);  // the picture covers every pixel
        setCursor(Qt::CrossCursor);
    }

    QImage Picture;
    std::function<void(QPoint Pixel, Qt::MouseButton Button)> OnClick;

protected:
    void paintEvent(QPaintEvent* Event) override {
        QPainter(this).drawImage(Event->rect(), Picture, Event->rect());
    }
    void mousePressEvent(QMouseEvent* Event) override {
        if (OnClick) OnClick(Event->position().toPoint(), Event->button());
    }
};

TMandelbrotWindow::TMandelbrotWindow(QSize ImageSize)
    : FImageSize(ImageSize), FView(TView::Whole(ImageSize)) {
    setWindowTitle("Mandelbrot on a worker pool");
    FCanvas = new TCanvas(ImageSize, this);
    FProgress = new QProgressBar;
    FStatus = new QLabel;
    // The picture fills the window's top, edge to edge (so a point of the
    // window is a pixel of the image); the status line is below it.
    auto* StatusLine = new QHBoxLayout;
    StatusLine->setContentsMargins(8, 6, 8, 6);
    StatusLine->setSpacing(12);
    FProgress->setFixedWidth(240);
    StatusLine->addWidget(FProgress);
    StatusLine->addWidget(FStatus, 1);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    Layout->addWidget(FCanvas);
    Layout->addLayout(StatusLine);
    Layout->setSizeConstraint(QLayout::SetFixedSize);

    FCanvas->OnClick = [this](QPoint Pixel, Qt::MouseButton Button) {
        if (Button == Qt::LeftButton) ZoomAt(Pixel, 2);
        if (Button == Qt::RightButton) ZoomAt(Pixel, 0.5);
    };

    // On the workers, all at once; they touch nothing of the window but the
    // two atomics. A tile of a view left meanwhile is not worth computing:
    // it ends with no result, and the pool frees it.
    FPool.SetThreadWorkerCallback([&Current = FCurrentGeneration, &Skipped = FStaleSkipped](
                                      TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        const auto& Work = static_cast<const TTileWork&>(*Data);
        if (Work.Generation != Current.load(std::memory_order_relaxed)) {
            Skipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto Tile = std::make_unique<TTilePixels>();
        Tile->Generation = Work.Generation;
        Tile->Index = Work.Index;
        Tile->Pixels = RenderTile(Work.View, Work.ImageSize, Work.Rect);
        Results = Tile.release();  // the pool owns it now
    });

    // On this thread, inside the drains that TPoolEvents runs; the pool frees
    // each result afterwards. A worker may have begun a tile just before the
    // zoom that made it stale: its result is ignored here.
    FPool.SetThreadResultsCallback([this](TObject*, TObject*& Results) {
        const auto& Tile = static_cast<const TTilePixels&>(*Results);
        if (Tile.Generation == FGeneration) PaintTile(Tile);
    });

    // The results come to this thread as Qt events, a frame's worth at a
    // time: no timer polls the pool. Owned by this window.
    new TPoolEvents(FPool, this);
    FPool.Start();  // one worker per processor
    Render();
}

void TMandelbrotWindow::ZoomAt(QPoint Pixel, double Factor) {
    // Until its tiles come, the old picture stands in for the new view,
    // magnified (blocky) or shrunk around the point under Pixel.
    QImage Preview(FImageSize, QImage::Format_RGB32);
    Preview.fill(Qt::black);
    const QPointF Centre = QPointF(FImageSize.width(), FImageSize.height()) / 2;
    const QPointF Clicked = QPointF(Pixel) + QPointF(0.5, 0.5);
    QPainter(&Preview).drawImage(QRectF(Centre - Clicked * Factor, QSizeF(FImageSize) * Factor),
                                 FCanvas->Picture);
    FCanvas->Picture = std::move(Preview);
    FCanvas->update();

    FView = FView.ZoomedAt(Pixel, FImageSize, Factor);
    Render();
}

// Queues a tile per 16 x 16 pixels of the view, as a new generation: from
// now on the workers skip the tiles still queued for the views before.
void TMandelbrotWindow::Render() {
    ++FGeneration;
    // Relaxed: the workers compare the number and read nothing else through
    // it; one that reads the old number a moment too long computes a tile
    // that the results handler then ignores.
    FCurrentGeneration.store(FGeneration, std::memory_order_relaxed);
    const std::int32_t Columns = (FImageSize.width() + TileSize - 1) / TileSize;
    const std::int32_t Rows = (FImageSize.height() + TileSize - 1) / TileSize;
    FTilesTotal = Columns * Rows;
    FTilesDone = 0;
    FRepeated = 0;
    FPainted.assign(static_cast<std::size_t>(FTilesTotal), false);
    FClock.start();

    for (std::int32_t Index = 0; Index < FTilesTotal; ++Index) {
        auto Work = std::make_unique<TTileWork>();
        Work->Generation = FGeneration;
        Work->Index = Index;
        Work->Rect = TileRect(Index);
        Work->ImageSize = FImageSize;
        Work->View = FView;
        FPool.AddWork(std::move(Work));  // the pool owns the tile now
    }
    FProgress->setRange(0, FTilesTotal);
    ShowProgress();
}

void TMandelbrotWindow::PaintTile(const TTilePixels& Tile) {
    const auto Slot = static_cast<std::size_t>(Tile.Index);
    if (FPainted[Slot]) {
        ++FRepeated;
        return;
    }
    FPainted[Slot] = true;
    const QRect Rect = TileRect(Tile.Index);
    QPainter(&FCanvas->Picture).drawImage(Rect.topLeft(), Tile.Pixels);
    FCanvas->update(Rect);  // Qt merges these into one repaint per frame
    ++FTilesDone;
    ShowProgress();

    if (FTilesDone == FTilesTotal && FOnViewComplete)
        FOnViewComplete({FGeneration, FTilesTotal, FClock.elapsed(), FStaleSkipped.load(), FRepeated});
}

void TMandelbrotWindow::ShowProgress() {
    FProgress->setValue(FTilesDone);
    const QString Seconds = QString::number(static_cast<double>(FClock.elapsed()) / 1000, 'f', 2);
    if (FTilesDone < FTilesTotal) {
        FStatus->setText(QString("%1 / %2 tiles, %3 s").arg(FTilesDone).arg(FTilesTotal).arg(Seconds));
    } else {
        const QString Zoom = QString::number(FView.Magnification(FImageSize), 'g', 6);
        FStatus->setText(
            QString("%1 / %2 tiles in %3 s, zoom %4x. Click to zoom in, right-click to zoom out.")
                .arg(FTilesDone)
                .arg(FTilesTotal)
                .arg(Seconds, Zoom));
    }
}

QRect TMandelbrotWindow::TileRect(std::int32_t Index) const {
    const std::int32_t Columns = (FImageSize.width() + TileSize - 1) / TileSize;
    const QRect Tile(Index % Columns * TileSize, Index / Columns * TileSize, TileSize, TileSize);
    return Tile & QRect(QPoint(0, 0), FImageSize);  // the last row and column may be cut short
}
