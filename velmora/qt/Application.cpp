#include <velmora/qt/Application.h>

#include <stdexcept>

#include <QApplication>
#include <QFileInfo>
#include <QWidget>

#include <velmora/platform/UnhandledException.h>
#include <velmora/qt/ErrorBox.h>

namespace velmora {

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) {
    if (Application != nullptr) throw std::logic_error("TApplication: an application object already exists");
    FQApplication = std::make_unique<QApplication>(argc, argv);
    // Exceptions that escape handlers outside this layer (the pool's Qt
    // adapter) are reported as this layer's own, on this thread. Before
    // Application is set: nothing is left to undo if this throws.
    SetUnhandledExceptionReporter(
        [this](TObject* Sender, const std::exception_ptr& E) { HandleException(Sender, E); });
    Application = this;
}

TApplication::~TApplication() {
    // First: the reporter calls into this object.
    SetUnhandledExceptionReporter({});
    // The forms go while Qt's application still exists: their windows,
    // controls and timers are Qt objects.
    DestroyComponents();
    FQApplication.reset();
    Application = nullptr;
}

void TApplication::Initialize() {
    QApplication::setQuitOnLastWindowClosed(false);
    if (QGuiApplication::applicationDisplayName().isEmpty())
        QGuiApplication::setApplicationDisplayName(
            QFileInfo(QCoreApplication::applicationFilePath()).baseName());
}

TForm* TApplication::MainForm() const noexcept { return FMainWindow.isNull() ? nullptr : FMainForm; }

void TApplication::SetMainForm(TForm* Form) {
    FMainForm = Form;
    FMainWindow = Form->Window();
}

int TApplication::Run() {
    if (TForm* Main = MainForm()) Main->Show();
    return QApplication::exec();
}

void TApplication::Terminate() noexcept { QCoreApplication::exit(0); }

void TApplication::HandleException(TObject* Sender, const std::exception_ptr& E) noexcept {
    const QString Message = ExceptionMessage(E);
    if (!FOnException) {
        ShowException(Message);
        return;
    }
    try {
        FOnException(Sender, Message);
    } catch (...) {
        // The hook itself failed; fall back to the box rather than lose both.
        ShowException(ExceptionMessage(std::current_exception()));
    }
}

}  // namespace velmora
