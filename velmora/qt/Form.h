// TForm: a window of the program, and the owner of what is on it.
//
// A form has a screen window (Window(), a top-level QWidget) whose child
// widgets are its controls, and it owns components (TComponent), such as
// timers and other non-visual parts. A derived form builds its controls on
// Window() and creates its components with itself as the owner.
//
// Destruction, in this order:
//   1. the screen window is hidden, so it disappears at once;
//   2. the controls are destroyed (with the window);
//   3. the components are destroyed, newest first: a component created after
//      another goes before it (a timer created after a worker pool stops
//      ticking before the pool is destroyed, and the pool, whose destructor
//      may block, goes last).
// A derived form whose components call back into the derived part (a pool
// whose workers run the form's methods) calls DestroyForm() first thing in
// its own destructor, so that all of this happens while it is still whole.
//
// Closing the window (the user, or Close()) hides it; closing the
// application's main form also ends Application->Run().
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <QString>

#include <velmora/platform/Component.h>
#include <velmora/qt/Graphics.h>

class QWidget;

namespace velmora {

// Where a form opens the first time it is shown.
enum TPosition : std::uint8_t {
    poDesigned,         // where the form description puts it
    poScreenCenter,     // centred on the screen
    poOwnerFormCenter,  // centred on the owner's window; forms here have no
                        // owner window, so centred on the screen
};

class TForm : public TComponent {
public:
    // Creates the (hidden) screen window. AOwner destroys the form; it is
    // usually the application.
    explicit TForm(TComponent* AOwner);

    // See the order above. Never throws.
    ~TForm() override;

    // The screen window; its child widgets are the form's controls. Null once
    // destruction has begun.
    QWidget* Window() const noexcept { return FWindow.get(); }

    // The window's face colour and font; child controls inherit both.
    void SetColor(TColor Value);
    void SetFont(const QString& Name, int Height);

    TPosition Position() const noexcept { return FPosition; }
    void SetPosition(TPosition Value) noexcept { FPosition = Value; }

    // Shows the window; the first time, places it as Position says.
    void Show();
    // Closes the window as the user would: it is hidden at once.
    void Close();
    bool Visible() const;

protected:
    // Hides the window, destroys the controls and then the components (see
    // above). Safe to call more than once; the second call does nothing.
    void DestroyForm() noexcept;

private:
    void PlaceOnScreen();

    std::unique_ptr<QWidget> FWindow;
    TPosition FPosition = poDesigned;
    bool FPlaced = false;
};

}  // namespace velmora
