// The images of a folder as thumbnails, loaded and scaled on a worker pool by
// coroutines that resume on the GUI thread (ThumbnailsWindow.h).
//
// Usage: velmora_thumbnails_example [folder]
//        velmora_thumbnails_example --auto-quit
//   folder       the images to show; the user's pictures folder when none is
//                given. "Open folder..." picks another.
//   --auto-quit  writes two temporary folders of small PNG images, each of a
//                colour of its own (the second also holds a file that is no
//                image), and plays a short script: opens the
//                first, opens the second once 6 of its thumbnails have
//                arrived (from inside the coroutine that showed the 6th),
//                presses Cancel once 5 of the second have arrived, and opens
//                the second again once its cancel has finished. It checks
//                that every thumbnail arrives on the GUI thread, once per
//                opening, scaled, with its image's colour; that nothing of a
//                folder arrives after it was left or cancelled; that a folder
//                left behind never reports done; and that the last opening
//                shows every image and reports the broken file as an error. Exits 0 when all holds, 1 when a
//                check fails, 2 when the script has not ended within 60 s. With QT_QPA_PLATFORM=offscreen it
//                needs no display; the tests run it so.
//
// A plain QApplication and QWidget. Of the library it uses the pool, its
// work groups, the typed tasks' coroutines and the Qt adapter TPoolEvents.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "ThumbnailsWindow.h"

namespace {

// The colour of the image numbered Index of the --auto-quit folders.
QColor ColourOf(int Index) { return QColor::fromHsv(Index * 37 % 360, 200, 230); }

// Writes Count images of Size into Folder, image-000.png on: each filled
// with its colour inside a white frame.
bool WriteImages(const QString& Folder, int Count, QSize Size) {
    if (!QDir().mkpath(Folder)) return false;
    for (int Index = 0; Index < Count; ++Index) {
        QImage Image(Size, QImage::Format_RGB32);
        Image.fill(Qt::white);
        QPainter(&Image).fillRect(Image.rect().adjusted(8, 8, -8, -8), ColourOf(Index));
        if (!Image.save(QString("%1/image-%2.png").arg(Folder).arg(Index, 3, 10, QChar('0')), "PNG"))
            return false;
    }
    return true;
}

// The --auto-quit script and its checks. It knows nothing of how the window
// loads: it checks each thumbnail against the folder it has opened last.
class TAutoQuit {
public:
    static constexpr int FirstCount = 40;
    static constexpr int SecondCount = 24;
    static constexpr int LeaveFirstAt = 6;
    static constexpr int CancelSecondAt = 5;

    TAutoQuit(TThumbnailsWindow& AWindow, const QString& Root)
        : Window(AWindow), First(Root + "/first"), Second(Root + "/second") {}

    // The second folder also holds a file that is no image, listed first.
    bool Prepare() const {
        QFile Broken(Second + "/broken.png");
        return WriteImages(First, FirstCount, {640, 480}) && WriteImages(Second, SecondCount, {360, 480}) &&
               Broken.open(QIODevice::WriteOnly) && Broken.write("not a PNG") == 9;
    }

    void Start() { Open(TStep::First, First); }

    void Thumbnail(const QString& Path, const QImage& Thumbnail) {
        if (Over) return;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            return Fail("a thumbnail arrived on another thread than the GUI thread");
        const QFileInfo File(Path);
        if (File.absolutePath() != QFileInfo(Folder).absoluteFilePath())
            return Fail("a thumbnail of a folder left behind arrived after another was opened");
        if (Step == TStep::SecondCancelled) return Fail("a thumbnail arrived after the Cancel button");
        if (!Arrived.insert(File.fileName()).second) return Fail("a thumbnail arrived twice");
        if (qMax(Thumbnail.width(), Thumbnail.height()) != TThumbnailsWindow::ThumbnailSize)
            return Fail("a thumbnail was not scaled to the thumbnail size");
        const int Index = File.baseName().mid(QString("image-").size()).toInt();
        const QColor Centre = Thumbnail.pixelColor(Thumbnail.width() / 2, Thumbnail.height() / 2);
        const QColor Expected = ColourOf(Index);
        if (qAbs(Centre.red() - Expected.red()) > 2 || qAbs(Centre.green() - Expected.green()) > 2 ||
            qAbs(Centre.blue() - Expected.blue()) > 2)
            return Fail("a thumbnail does not show its image");

        // The script, from inside the coroutine that showed this thumbnail.
        if (Step == TStep::First && Arrived.size() == LeaveFirstAt) Open(TStep::Second, Second);
        if (Step == TStep::Second && Arrived.size() == CancelSecondAt) {
            Step = TStep::SecondCancelled;
            Window.findChild<QAbstractButton*>("cancel")->click();
        }
    }

    void FolderDone(const QString& Done, const velmora::TGroupCounts& Counts) {
        if (Over) return;
        if (Done != Folder) return Fail("a folder left behind reported done");
        const auto Shown = static_cast<std::uint64_t>(Arrived.size());
        if (Counts.Done != Shown)
            return Fail("the group counted other images done than the thumbnails that arrived");
        if (Counts.Failed != 0 && !(Done == Second && Counts.Failed == 1))
            return Fail("an image failed to load");
        switch (Step) {
            case TStep::First:
            case TStep::Second: return Fail("a folder finished before the script moved on");
            case TStep::SecondCancelled:
                if (Shown != CancelSecondAt || Counts.Cancelled != Counts.Added - Shown - Counts.Failed)
                    return Fail("the cancelled folder did not count the rest cancelled");
                if (!Window.findChild<QLabel*>("status")->text().startsWith("Cancelled"))
                    return Fail("the status line does not say the loading was cancelled");
                // Not from inside the group's own callback: as a user would.
                QTimer::singleShot(0, &Window, [this] { Open(TStep::SecondAgain, Second); });
                return;
            case TStep::SecondAgain:
                if (Shown != SecondCount || Counts.Failed != 1)
                    return Fail(
                        "the folder opened again did not show every image, and the broken file failed");
                // The coroutine of the broken file caught the error the load threw.
                if (Window.findChild<QListWidget*>("thumbnails")->item(0)->toolTip().isEmpty())
                    return Fail("the broken file's coroutine did not see the load's error");
                Over = true;
                std::printf("auto-quit: passed\n");
                QCoreApplication::exit(0);
                return;
        }
    }

    void Fail(const char* Why) {
        if (Over) return;  // the first verdict stands
        Over = true;
        std::fprintf(stderr, "auto-quit: %s\n", Why);
        QCoreApplication::exit(1);
    }

private:
    enum class TStep { First, Second, SecondCancelled, SecondAgain };

    void Open(TStep Next, const QString& Which) {
        Step = Next;
        Folder = Which;
        Arrived.clear();
        Window.OpenFolder(Which);
    }

    TThumbnailsWindow& Window;
    const QString First;
    const QString Second;
    TStep Step = TStep::First;
    QString Folder;             // opened last
    std::set<QString> Arrived;  // its thumbnails shown since
    bool Over = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    const QStringList Arguments = App.arguments().mid(1);
    const bool AutoQuit = Arguments == QStringList{"--auto-quit"};
    if (Arguments.size() > 1 || (Arguments.size() == 1 && !AutoQuit && Arguments[0].startsWith('-'))) {
        std::fprintf(stderr, "usage: %s [folder]\n       %s --auto-quit\n", argv[0], argv[0]);
        return EXIT_FAILURE;
    }

    TThumbnailsWindow Window;
    if (!AutoQuit) {
        Window.show();
        QString Folder =
            Arguments.value(0, QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
        if (Folder.isEmpty() || !QFileInfo(Folder).isDir()) Folder = QDir::currentPath();
        Window.OpenFolder(Folder);
        return QApplication::exec();
    }

    QTemporaryDir Root;
    TAutoQuit Check(Window, Root.path());
    if (!Root.isValid() || !Check.Prepare()) {
        std::fprintf(stderr, "auto-quit: cannot write the images\n");
        return EXIT_FAILURE;
    }
    Window.SetOnThumbnail(
        [&](const QString& Path, const QImage& Thumbnail) { Check.Thumbnail(Path, Thumbnail); });
    Window.SetOnFolderDone([&](const QString& Folder, const velmora::TGroupCounts& Counts) {
        Check.FolderDone(Folder, Counts);
    });
    // Not a poll: fires once, only when the script has not ended in time.
    QTimer::singleShot(std::chrono::seconds(60), [] {
        std::fprintf(stderr, "auto-quit: the script did not end within 60 s\n");
        QCoreApplication::exit(2);
    });
    Window.show();
    Check.Start();
    return QApplication::exec();
}
