#include "MandelbrotWindow.h"

#include <memory>
#include <utility>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <velmora/qtevents/PoolEvents.h>

using namespace velmora;

// A tile to compute: which one, of which view. Its group says which render
// it belongs to; the tile need not.
struct TMandelbrotWindow::TTileWork : TObject {
    std::int32_t Index = 0;
    QRect Rect;
    QSize ImageSize;
    TView View;
};

// A computed tile.
struct TMandelbrotWindow::TTilePixels : TObject {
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
    FCancel = new QPushButton("Cancel");
    FCancel->setObjectName("cancel");
    FCancel->setShortcut(Qt::Key_Escape);
    FStatus = new QLabel;
    FStatus->setObjectName("status");
    // The picture fills the window's top, edge to edge (so a point of the
    // window is a pixel of the image); the status line is below it.
    auto* StatusLine = new QHBoxLayout;
    StatusLine->setContentsMargins(8, 6, 8, 6);
    StatusLine->setSpacing(12);
    FProgress->setFixedWidth(240);
    StatusLine->addWidget(FProgress);
    StatusLine->addWidget(FCancel);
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
    QObject::connect(FCancel, &QPushButton::clicked, this, [this] { CancelRender(); });

    // On the workers, all at once; they touch nothing of the window. A tile
    // takes a millisecond or two, so a worker does not ask
    // TVelmoraThread::Cancelled() part-way: a tile of a cancelled group that
    // is already being computed is finished and then dropped by the pool.
    FPool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        const auto& Work = static_cast<const TTileWork&>(*Data);
        auto Tile = std::make_unique<TTilePixels>();
        Tile->Index = Work.Index;
        Tile->Pixels = RenderTile(Work.View, Work.ImageSize, Work.Rect);
        Results = Tile.release();  // the pool owns it now
    });

    // On this thread, inside the drains that TPoolEvents runs; the pool frees
    // each result afterwards. Every tile handed out here is of the view on
    // screen: the zoom cancelled the group of the view before, and the pool
    // hands out nothing of a cancelled group from then on, not even what was
    // already computed and queued for this thread.
    FPool.SetThreadResultsCallback(
        [this](TObject*, TObject*& Results) { PaintTile(static_cast<const TTilePixels&>(*Results)); });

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

void TMandelbrotWindow::CancelRender() {
    if (!FTiles || FViewEnded) return;
    // Its finished callback says how far it got: at once when no tile was
    // being computed, else once those end (a drain calls it either way).
    FTiles->Cancel();
    FCancel->setEnabled(false);
    ShowProgress(*FTiles, FTiles->Counts());
}

// Queues a tile per 16 x 16 pixels of the view, through a new group, after
// cancelling the group of the view before.
void TMandelbrotWindow::Render() {
    LeaveView();
    ++FViewNumber;
    FTiles = std::make_unique<TWorkGroup>(FPool);
    FViewEnded = false;
    // Called at the end of a drain (a slice), after the tiles it painted.
    FTiles->SetOnProgress(
        [this](TWorkGroup& Group, const TGroupCounts& Counts) { ShowProgress(Group, Counts); });
    FTiles->SetOnFinished([this](TWorkGroup& Group) { ViewFinished(Group); });

    const std::int32_t Columns = (FImageSize.width() + TileSize - 1) / TileSize;
    const std::int32_t Rows = (FImageSize.height() + TileSize - 1) / TileSize;
    const std::int32_t Tiles = Columns * Rows;
    FPainted.assign(static_cast<std::size_t>(Tiles), false);
    FRepeated = 0;
    FClock.start();
    for (std::int32_t Index = 0; Index < Tiles; ++Index) {
        auto Work = std::make_unique<TTileWork>();
        Work->Index = Index;
        Work->Rect = TileRect(Index);
        Work->ImageSize = FImageSize;
        Work->View = FView;
        FTiles->AddWork(std::move(Work));  // the pool owns the tile now
    }
    FCancel->setEnabled(true);
    ShowProgress(*FTiles, FTiles->Counts());
}

// The view on screen is being left for another: its group is cancelled, and
// from now on its callbacks only tell how it ended and let it go.
void TMandelbrotWindow::LeaveView() {
    if (!FTiles || FViewEnded) {
        FTiles.reset();  // none yet, or finished and told: nothing of it is out
        FCancelledBefore = 0;
        return;
    }
    const TRenderStats Told{FViewNumber, TViewEnd::Left, {}, 0, FRepeated, FCancelledBefore};
    FCancelledBefore = FTiles->Cancel();
    FTiles->SetOnProgress({});
    FTiles->SetOnFinished([this, Left = Told, Clock = FClock](TWorkGroup& Group) mutable {
        Left.Tiles = Group.Counts();
        Left.Milliseconds = Clock.elapsed();
        if (FOnViewFinished) FOnViewFinished(Left);
        // Last: this destroys the group (which the pool allows from its
        // callback).
        std::erase_if(FLeaving, [&Group](const auto& Leaving) { return Leaving.get() == &Group; });
    });
    FLeaving.push_back(std::move(FTiles));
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
    // Last: a check may zoom or cancel from here.
    if (FOnTilePainted) FOnTilePainted(FPool.CurrentGroup(), Tile.Index);
}

void TMandelbrotWindow::ShowProgress(const TWorkGroup& Group, const TGroupCounts& Counts) {
    FProgress->setRange(0, static_cast<int>(Counts.Added));
    FProgress->setValue(static_cast<int>(Counts.Done));
    const QString Seconds = QString::number(static_cast<double>(FClock.elapsed()) / 1000, 'f', 2);
    QString Text = Group.Cancelled()
                       ? QString("Cancelling: %1 / %2 tiles done, waiting for %3")
                             .arg(Counts.Done)
                             .arg(Counts.Added)
                             .arg(Counts.Out())
                       : QString("%1 / %2 tiles, %3 s").arg(Counts.Done).arg(Counts.Added).arg(Seconds);
    if (FCancelledBefore > 0)
        Text += QString("; the zoom cancelled %1 queued tiles of the view before").arg(FCancelledBefore);
    FStatus->setText(Text);
}

void TMandelbrotWindow::ViewFinished(const TWorkGroup& Group) {
    FViewEnded = true;
    FCancel->setEnabled(false);
    const TGroupCounts Counts = Group.Counts();
    const bool Complete = Counts.Done == Counts.Added;
    const std::int64_t Milliseconds = FClock.elapsed();
    const QString Seconds = QString::number(static_cast<double>(Milliseconds) / 1000, 'f', 2);
    FProgress->setValue(static_cast<int>(Counts.Done));
    FStatus->setText((Complete ? QString("%1 / %2 tiles in %3 s, zoom %4x.")
                               : QString("Cancelled after %1 / %2 tiles, %3 s, zoom %4x."))
                         .arg(Counts.Done)
                         .arg(Counts.Added)
                         .arg(Seconds, QString::number(FView.Magnification(FImageSize), 'g', 6)) +
                     " Click to zoom in, right-click to zoom out.");
    // Last: the handler may zoom, which lets this group go.
    if (FOnViewFinished)
        FOnViewFinished({FViewNumber, Complete ? TViewEnd::Complete : TViewEnd::Cancelled, Counts,
                         Milliseconds, FRepeated, FCancelledBefore});
}

QRect TMandelbrotWindow::TileRect(std::int32_t Index) const {
    const std::int32_t Columns = (FImageSize.width() + TileSize - 1) / TileSize;
    const QRect Tile(Index % Columns * TileSize, Index / Columns * TileSize, TileSize, TileSize);
    return Tile & QRect(QPoint(0, 0), FImageSize);  // the last row and column may be cut short
}
