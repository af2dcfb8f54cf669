// TApplication: the program's application object. It owns Qt's application,
// the forms, and the message loop, and it reports exceptions that escape
// handlers.
//
// Use, in main():
//   TApplication App(argc, argv);        // the one instance; Application points to it
//   Application->Initialize();
//   Application->SetMainFormOnTaskBar(true);
//   Application->CreateForm(Form1);      // the first form created is the main form
//   return Application->Run();           // shows the main form; returns once it is closed
//   // ~TApplication destroys the forms (each hides its window first), then Qt's application.
//
// Exactly one TApplication may exist at a time; it is created and used on the
// thread that runs main() (the GUI thread), like everything in this layer.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QPointer>
#include <QString>

#include <velmora/platform/Component.h>
#include <velmora/qt/Form.h>

class QApplication;
class QWidget;

namespace velmora {

class TApplication;

// The application object while one exists, null otherwise.
extern TApplication* Application;

// Replaces the error box: receives the handler's Sender and the message of
// the exception that escaped it.
using TExceptionEvent = std::function<void(TObject* Sender, const QString& Message)>;

class TApplication : public TComponent {
public:
    // Builds Qt's application from the command line (argc must outlive this
    // object), sets Application, and installs HandleException as this
    // thread's unhandled-exception reporter
    // (velmora/platform/UnhandledException.h), so that what the pool's Qt
    // adapter catches is reported like an exception from this layer's
    // handlers. Throws std::logic_error when another TApplication exists.
    TApplication(int& argc, char** argv);

    // Removes the unhandled-exception reporter, destroys the forms, newest
    // first (each hides its window, destroys its controls and timers, and
    // last its other components, which may block, e.g. a pool waiting for
    // its workers), then Qt's application; clears Application. Never throws.
    ~TApplication() override;

    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Finishes setting up: the loop ends when the main form is closed (not
    // when the last window is), and error boxes carry the program's name.
    void Initialize();

    // Whether the main form's own window carries the program's taskbar
    // button, rather than a hidden application window. On Linux desktops
    // (X11 and Wayland) there is no hidden application window: the window
    // manager gives every top-level window its own taskbar entry, so the main
    // form is on the taskbar either way. The value is kept for programs that
    // read it back; it changes nothing else here.
    bool MainFormOnTaskBar() const noexcept { return FMainFormOnTaskBar; }
    void SetMainFormOnTaskBar(bool Value) noexcept { FMainFormOnTaskBar = Value; }

    // Creates a form of class T owned by the application and stores it in
    // Reference. The first form created becomes the main form. Exceptions
    // from T's constructor pass to the caller; Reference is then unchanged.
    template <typename T>
    void CreateForm(T*& Reference) {
        auto* Instance = new T(this);  // owned by this application from here on
        Reference = Instance;
        if (MainForm() == nullptr) SetMainForm(Instance);
    }

    // The main form, or null when none has been created or it was destroyed.
    TForm* MainForm() const noexcept;

    // Shows the main form and runs the message loop until the main form is
    // closed (or Terminate is called). Returns the loop's exit code.
    int Run();

    // Makes Run's loop end once control returns to it.
    void Terminate() noexcept;

    // Reports an exception that escaped a handler: calls OnException when it
    // is set, otherwise shows the message in an error box. Never throws.
    void HandleException(TObject* Sender, const std::exception_ptr& E) noexcept;

    const TExceptionEvent& OnException() const noexcept { return FOnException; }
    void SetOnException(TExceptionEvent Value) { FOnException = std::move(Value); }

private:
    void SetMainForm(TForm* Form);

    std::unique_ptr<QApplication> FQApplication;
    TForm* FMainForm = nullptr;
    // The main form's window: when the form is destroyed, its window goes
    // and this turns null, which tells that FMainForm is gone too.
    QPointer<QWidget> FMainWindow;
    bool FMainFormOnTaskBar = false;
    TExceptionEvent FOnException;
};

}  // namespace velmora
