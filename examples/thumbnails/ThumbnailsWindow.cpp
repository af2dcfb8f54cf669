#include "ThumbnailsWindow.h"

#include <stdexcept>
#include <utility>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <velmora/qtevents/PoolEvents.h>

using namespace velmora;

namespace {

// What a load throws for a file that is not an image Qt can read; the
// coroutine catches it by this type, so a cancel (TTaskCancelled) is never
// taken for it.
class TUnreadableImage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// On a worker: the image scaled to fit a Size x Size square. QImageReader
// and QImage are reentrant: each worker uses its own.
QImage LoadScaled(const QString& Path, int Size) {
    QImageReader Reader(Path);
    Reader.setAutoTransform(true);  // as the camera held it
    QImage Image = Reader.read();
    if (Image.isNull()) throw TUnreadableImage(Reader.errorString().toStdString());
    if (Image.width() <= Size && Image.height() <= Size) return Image;
    return Image.scaled(Size, Size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QStringList ImageNameFilters() {
    QStringList Filters;
    for (const QByteArray& Format : QImageReader::supportedImageFormats())
        Filters << "*." + QString::fromLatin1(Format);
    return Filters;
}

// A grey square for an image not yet loaded.
QIcon Placeholder(int Size) {
    QPixmap Square(Size, Size);
    Square.fill(Qt::transparent);
    QPainter Painter(&Square);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(QColor(200, 200, 200));
    Painter.setBrush(QColor(235, 235, 235));
    Painter.drawRoundedRect(QRectF(4.5, 4.5, Size - 9, Size - 9), 8, 8);
    return QIcon(Square);
}

}  // namespace

TThumbnailsWindow::TThumbnailsWindow() {
    setWindowTitle("Thumbnails on a worker pool");
    FOpen = new QPushButton("Open folder...");
    FFolderLine = new QLabel;
    FFolderLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FList = new QListWidget;
    FList->setObjectName("thumbnails");
    FList->setViewMode(QListView::IconMode);
    FList->setIconSize({ThumbnailSize, ThumbnailSize});
    FList->setSpacing(10);
    FList->setResizeMode(QListView::Adjust);
    FList->setMovement(QListView::Static);
    FList->setUniformItemSizes(true);
    FList->setWordWrap(true);
    FProgress = new QProgressBar;
    FProgress->setFixedWidth(240);
    FCancel = new QPushButton("Cancel");
    FCancel->setObjectName("cancel");
    FCancel->setShortcut(Qt::Key_Escape);
    FCancel->setEnabled(false);
    FStatus = new QLabel;
    FStatus->setObjectName("status");

    auto* Top = new QHBoxLayout;
    Top->addWidget(FOpen);
    Top->addWidget(FFolderLine, 1);
    auto* Bottom = new QHBoxLayout;
    Bottom->setSpacing(12);
    Bottom->addWidget(FProgress);
    Bottom->addWidget(FCancel);
    Bottom->addWidget(FStatus, 1);
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Top);
    Layout->addWidget(FList, 1);
    Layout->addLayout(Bottom);
    resize(900, 620);

    QObject::connect(FOpen, &QPushButton::clicked, this, [this] {
        const QString Folder = QFileDialog::getExistingDirectory(this, "Open a folder of images", FFolder);
        if (!Folder.isEmpty()) OpenFolder(Folder);
    });
    QObject::connect(FCancel, &QPushButton::clicked, this, [this] { CancelLoading(); });

    // The pool's results reach this thread as Qt events, a frame's worth at
    // a time; every coroutine resumes inside one of those slices. Owned by
    // this window.
    new TPoolEvents(FPool, this);
    FPool.Start();  // one worker per processor
}

void TThumbnailsWindow::OpenFolder(const QString& Folder) {
    // First the loads of the folder on screen go: destroying their group's
    // handle removes its queued loads, drops what the running ones make, and
    // destroys every coroutine still waiting, so none of them touches the
    // list again. (This may run inside one of those coroutines: the one
    // running is not waiting, and ends normally.)
    FLoads.reset();
    FList->clear();
    FFolder = Folder;
    FFolderLine->setText(QDir::toNativeSeparators(Folder));
    FClock.start();

    // Listing a local folder is quick: done here, so that the whole batch
    // goes into the group in one go.
    const QFileInfoList Files =
        QDir(Folder).entryInfoList(ImageNameFilters(), QDir::Files | QDir::Readable, QDir::Name);
    if (Files.isEmpty()) {
        FProgress->setRange(0, 1);
        FProgress->setValue(0);
        FCancel->setEnabled(false);
        FStatus->setText("No images in this folder.");
        return;
    }

    FLoads = std::make_unique<TWorkGroup>(FPool);
    // Both at the end of a slice, after the thumbnails it showed.
    FLoads->SetOnProgress([this](TWorkGroup&, const TGroupCounts& Counts) { ShowProgress(Counts); });
    FLoads->SetOnFinished([this](TWorkGroup& Group) { FolderDone(Group); });
    const QIcon Waiting = Placeholder(ThumbnailSize);
    for (int Row = 0; Row < Files.size(); ++Row) {
        new QListWidgetItem(Waiting, Files[Row].fileName(), FList);
        // Runs until its co_await has queued the load, then returns here.
        LoadThumbnail(*FLoads, Files[Row].filePath(), Row);
    }
    FCancel->setEnabled(true);
    ShowProgress(FLoads->Counts());
}

void TThumbnailsWindow::CancelLoading() {
    if (!FLoads || FLoads->Finished()) return;
    // Returns at once. The waiting coroutines resume with TTaskCancelled in
    // the next slice; the finished callback comes once the images being
    // read have been, and says how far the folder got.
    FLoads->Cancel();
    FCancel->setEnabled(false);
    FStatus->setText("Cancelling...");
}

// Group is the folder's (FLoads), read only before the first suspension:
// when this coroutine resumes, it may be gone, and the coroutine needs it no
// more.
TFireAndForget TThumbnailsWindow::LoadThumbnail(TWorkGroup& Group, QString Path, int Row) {
    try {
        // LoadScaled(Path, ThumbnailSize) on a worker, with copies of the
        // arguments of its own.
        const QImage Thumbnail = co_await Async(Group, LoadScaled, Path, ThumbnailSize);
        // On the GUI thread, inside a slice; Row is still this folder's row,
        // as the coroutines of a folder left behind are never resumed.
        FList->item(Row)->setIcon(QIcon(QPixmap::fromImage(Thumbnail)));
        if (FOnThumbnail) FOnThumbnail(Path, Thumbnail);  // last: a check may open another folder
    } catch (const TUnreadableImage& Error) {
        FList->item(Row)->setToolTip(QString::fromStdString(Error.what()));
        FList->item(Row)->setIcon(QIcon::fromTheme("image-missing", Placeholder(ThumbnailSize)));
    } catch (const TTaskCancelled&) {
        // The Cancel button: the placeholder stays, greyed.
        FList->item(Row)->setFlags(Qt::NoItemFlags);
    }
}

void TThumbnailsWindow::ShowProgress(const TGroupCounts& Counts) {
    FProgress->setRange(0, static_cast<int>(Counts.Added));
    FProgress->setValue(static_cast<int>(Counts.Added - Counts.Out()));
    if (FLoads && FLoads->Cancelled()) return;  // "Cancelling..." until it is done
    FStatus->setText(QString("Loading: %1 / %2 images").arg(Counts.Done).arg(Counts.Added));
}

void TThumbnailsWindow::FolderDone(const TWorkGroup& Group) {
    const TGroupCounts Counts = Group.Counts();
    const QString Seconds = QString::number(static_cast<double>(FClock.elapsed()) / 1000, 'f', 2);
    QString Text = Group.Cancelled() ? QString("Cancelled: %1 of %2 images loaded, %3 s.")
                                           .arg(Counts.Done)
                                           .arg(Counts.Added)
                                           .arg(Seconds)
                                     : QString("%1 images in %2 s.").arg(Counts.Done).arg(Seconds);
    if (Counts.Failed > 0) Text += QString(" %1 could not be read.").arg(Counts.Failed);
    FProgress->setValue(FProgress->maximum());
    FCancel->setEnabled(false);
    FStatus->setText(Text);
    // Last: a check may open another folder, which destroys the group.
    if (FOnFolderDone) FOnFolderDone(FFolder, Counts);
}
