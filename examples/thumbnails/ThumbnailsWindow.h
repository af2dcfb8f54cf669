// TThumbnailsWindow: the images of a folder as thumbnails, each read and
// scaled on a worker pool and shown as it arrives, with a progress bar, a
// Cancel button and a status line. Opening another folder drops whatever of
// the one before is still loading.
//
// Written with the typed layer only (velmora/tasks/): no TObject subclass,
// no cast. Each image is loaded by a coroutine of its own (LoadThumbnail):
//   GUI thread: it starts, queues its load in the folder's work group
//       (co_await velmora::Async(Group, ...)) and is suspended;
//   worker: reads the file and scales it into a QImage;
//   TPoolEvents, GUI thread: a slice of the event loop drains the pool and
//       resumes the coroutine with the thumbnail, which it puts in the list.
// A coroutine always resumes on the GUI thread, inside such a drain. The
// Cancel button cancels the group: the coroutines still waiting resume with
// TTaskCancelled, and no thumbnail of the group arrives afterwards. Opening
// another folder destroys the group instead: its waiting coroutines are
// destroyed unresumed. The group's progress callback moves the progress bar
// once per slice; its finished callback writes the status line.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QWidget>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include <velmora/tasks/Coroutine.h>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

class TThumbnailsWindow : public QWidget {
public:
    static constexpr int ThumbnailSize = 128;

    TThumbnailsWindow();

    // Lists the images of Folder and starts loading them, after dropping
    // the loads of the folder on screen.
    void OpenFolder(const QString& Folder);
    // What the Cancel button does: the thumbnails shown so far stay.
    void CancelLoading();

    // For checks; the window itself needs neither. Called on the GUI
    // thread: after each thumbnail is shown, with its file; and once a
    // folder's loads have all ended, with its group's counts and whether
    // they were cancelled (never for a folder left for another).
    void SetOnThumbnail(std::function<void(const QString& Path, const QImage& Thumbnail)> Value) {
        FOnThumbnail = std::move(Value);
    }
    void SetOnFolderDone(
        std::function<void(const QString& Folder, const velmora::TGroupCounts& Counts)> Value) {
        FOnFolderDone = std::move(Value);
    }

private:
    velmora::TFireAndForget LoadThumbnail(velmora::TWorkGroup& Group, QString Path, int Row);
    void ShowProgress(const velmora::TGroupCounts& Counts);
    void FolderDone(const velmora::TWorkGroup& Group);

    QPushButton* FOpen = nullptr;  // child widgets, owned by this window
    QLabel* FFolderLine = nullptr;
    QListWidget* FList = nullptr;
    QProgressBar* FProgress = nullptr;
    QPushButton* FCancel = nullptr;
    QLabel* FStatus = nullptr;

    // All on the GUI thread.
    QString FFolder;  // on screen
    QElapsedTimer FClock;
    std::function<void(const QString&, const QImage&)> FOnThumbnail;
    std::function<void(const QString&, const velmora::TGroupCounts&)> FOnFolderDone;
    // The loads of the folder on screen. Its handle going (another folder,
    // or this window closing) destroys the coroutines still waiting on it.
    std::unique_ptr<velmora::TWorkGroup> FLoads;

    // The last member, so destroyed first: it waits for the images being
    // loaded and stops its workers, then destroys the coroutines still
    // suspended, before anything they use goes away.
    velmora::TVelmora2 FPool;
};
