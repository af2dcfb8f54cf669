#include <velmora/qt/Anchors.h>

#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QWidget>

namespace velmora {
namespace {

// Watches the parent's resizes for one control; a child of the control, so
// it goes with it and a second SetAnchors can find and replace it.
class TAnchorKeeper final : public QObject {
public:
    TAnchorKeeper(QWidget& Control, TAnchors Anchors)
        : QObject(&Control),
          FControl(&Control),
          FAnchors(Anchors),
          FDesignParent(Control.parentWidget()->size()),
          FDesignRect(Control.geometry()) {
        setObjectName(QStringLiteral("velmora_anchors"));
        Control.parentWidget()->installEventFilter(this);
    }

    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Resize && FControl && Watched == FControl->parentWidget()) Apply();
        return false;
    }

private:
    // One direction: the control's start and length for a parent of length
    // Parent, designed at DesignParent.
    static void Fit(bool AnchorStart, bool AnchorEnd, int DesignParent, int Parent, int DesignStart,
                    int DesignLength, int& Start, int& Length) {
        const int Grow = Parent - DesignParent;
        Start = DesignStart;
        Length = DesignLength;
        if (AnchorStart && AnchorEnd) {
            Length = DesignLength + Grow;
        } else if (!AnchorStart && AnchorEnd) {
            Start = DesignStart + Grow;
        } else if (!AnchorStart && !AnchorEnd) {
            Start = DesignStart + Grow / 2;
        }
        if (Length < 0) Length = 0;
    }

    void Apply() {
        const QSize Parent = FControl->parentWidget()->size();
        int Left = 0, Width = 0, Top = 0, Height = 0;
        Fit((FAnchors & akLeft) != 0, (FAnchors & akRight) != 0, FDesignParent.width(), Parent.width(),
            FDesignRect.x(), FDesignRect.width(), Left, Width);
        Fit((FAnchors & akTop) != 0, (FAnchors & akBottom) != 0, FDesignParent.height(), Parent.height(),
            FDesignRect.y(), FDesignRect.height(), Top, Height);
        FControl->setGeometry(Left, Top, Width, Height);
    }

    QPointer<QWidget> FControl;
    TAnchors FAnchors;
    QSize FDesignParent;
    QRect FDesignRect;
};

}  // namespace

void SetAnchors(QWidget& Control, TAnchors Anchors) {
    delete Control.findChild<QObject*>(QStringLiteral("velmora_anchors"), Qt::FindDirectChildrenOnly);
    new TAnchorKeeper(Control, Anchors);  // owned by Control
}

}  // namespace velmora
