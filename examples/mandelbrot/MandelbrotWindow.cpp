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

#include <velmora/qtevents/PoolEvents.h>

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

    // On the workers, all at once; they touch nothing of the window. They
    // need not ask whether a tile is still worth computing: a zoom withdraws
    // the old view's queued tiles before it queues the new ones, so a worker
    // only ever meets an old tile it took before the zoom, and a test here,
    // a moment after it took it, would almost never catch one. Those few are
    // computed and ignored by the results handler.
    FPool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        const auto& Work = static_cast<const TTileWork&>(*Data);
        auto Tile = std::make_unique<TTilePixels>();
        Tile->Generation = Work.Generation;
        Tile->Index = Work.Index;
        Tile->Pixels = RenderTile(Work.View, Work.ImageSize, Work.Rect);
        Results = Tile.release();  // the pool owns it now
    });

    // On this thread, inside the drains that TPoolEvents runs; the pool frees
    // each result afterwards. A tile of an older view was already being
    // computed when the zoom came: it is ignored.
    FPool.SetThreadResultsCallback([this](TObject*, TObject*& Results) {
        const auto& Tile = static_cast<const TTilePixels&>(*Results);
        --FOutstanding;
        if (Tile.Generation == FGeneration)
            PaintTile(Tile);
        else
            ++FLate;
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

// Queues a tile per 16 x 16 pixels of the view, as a new generation, after
// withdrawing the tiles of the views before that no worker has taken yet.
void TMandelbrotWindow::Render() {
    ++FGeneration;
    // The predicate runs under the work queue's lock: it only compares a
    // number. Every tile still queued belongs to an older view by now, and
    // its generation says so.
    const std::uint64_t Current = FGeneration;
    FDropped = FPool.Withdraw(
        [Current](const TObject& Data) { return static_cast<const TTileWork&>(Data).Generation < Current; });
    FOutstanding -= FDropped;
    FInFlight = FOutstanding;  // all older: the new view has queued nothing yet
    FLate = 0;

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
        ++FOutstanding;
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
    if (FOnTilePainted) FOnTilePainted(Tile.Generation, Tile.Index);

    if (FTilesDone == FTilesTotal && FOnViewComplete)
        FOnViewComplete({FGeneration, FTilesTotal, FClock.elapsed(), FRepeated, FDropped, FInFlight, FLate});
}

void TMandelbrotWindow::ShowProgress() {
    FProgress->setValue(FTilesDone);
    const QString Seconds = QString::number(static_cast<double>(FClock.elapsed()) / 1000, 'f', 2);
    QString Text = FTilesDone < FTilesTotal
                       ? QString("%1 / %2 tiles, %3 s").arg(FTilesDone).arg(FTilesTotal).arg(Seconds)
                       : QString("%1 / %2 tiles in %3 s, zoom %4x")
                             .arg(FTilesDone)
                             .arg(FTilesTotal)
                             .arg(Seconds, QString::number(FView.Magnification(FImageSize), 'g', 6));
    if (FDropped > 0) Text += QString("; the zoom dropped %1 queued tiles of the view before").arg(FDropped);
    if (FTilesDone == FTilesTotal) Text += ". Click to zoom in, right-click to zoom out.";
    FStatus->setText(Text);
}

QRect TMandelbrotWindow::TileRect(std::int32_t Index) const {
    const std::int32_t Columns = (FImageSize.width() + TileSize - 1) / TileSize;
    const QRect Tile(Index % Columns * TileSize, Index / Columns * TileSize, TileSize, TileSize);
    return Tile & QRect(QPoint(0, 0), FImageSize);  // the last row and column may be cut short
}
