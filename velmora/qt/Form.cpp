#include <velmora/qt/Form.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <velmora/qt/Application.h>

namespace velmora {
namespace {

// The form's screen window. Its only addition to QWidget: closing the main
// form's window ends the application's message loop.
class TFormWindow final : public QWidget {
public:
    explicit TFormWindow(TForm& Form) : FForm(Form) {}

protected:
    void closeEvent(QCloseEvent* Event) override {
        QWidget::closeEvent(Event);
        if (Event->isAccepted() && Application != nullptr && Application->MainForm() == &FForm)
            Application->Terminate();
    }

private:
    TForm& FForm;
};

}  // namespace

TForm::TForm(TComponent* AOwner) : TComponent(AOwner), FWindow(std::make_unique<TFormWindow>(*this)) {}

TForm::~TForm() { DestroyForm(); }

void TForm::DestroyForm() noexcept {
    if (!FWindow) return;
    // Hide first: what follows (a pool waiting for its workers) may take
    // seconds, and the window must not stand there frozen meanwhile. Qt's
    // hide() sends the request to the display at once, without the message
    // loop, so no event is dispatched and no handler runs on a form that is
    // being taken apart.
    FWindow->hide();
    FWindow.reset();
    DestroyComponents();
}

void TForm::SetColor(TColor Value) {
    QPalette Palette = FWindow->palette();
    Palette.setColor(QPalette::Window, ColorToQColor(Value, Palette));
    FWindow->setPalette(Palette);
    FWindow->setAutoFillBackground(true);
}

void TForm::SetFont(const QString& Name, int Height) { FWindow->setFont(MakeFont(Name, Height)); }

void TForm::Show() {
    const bool First = !FPlaced;
    FPlaced = true;
    // Placed before showing, so that the window appears in its place, and
    // again after, once the window system has told the size of the frame
    // (a window manager may tell it later still; the window is then off by
    // half the frame at most).
    if (First) PlaceOnScreen();
    FWindow->show();
    if (First) PlaceOnScreen();
}

void TForm::Close() { FWindow->close(); }

bool TForm::Visible() const { return FWindow && FWindow->isVisible(); }

void TForm::PlaceOnScreen() {
    if (FPosition == poDesigned) return;
    const QScreen* Screen = FWindow->screen();
    if (Screen == nullptr) Screen = QGuiApplication::primaryScreen();
    if (Screen == nullptr) return;
    // move() places the frame's top-left corner, so centre the frame.
    const QRect Available = Screen->availableGeometry();
    QRect Frame = FWindow->frameGeometry();
    Frame.moveCenter(Available.center());
    FWindow->move(Frame.topLeft());
}

}  // namespace velmora
