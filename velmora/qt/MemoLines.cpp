#include <velmora/qt/MemoLines.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace velmora {

void MemoLinesAdd(QPlainTextEdit& Memo, const QString& Line) {
    // appendPlainText alone only follows the newest line when the view is
    // already at the bottom; a user who scrolled further up would stop the
    // view from following. The scroll bar is there even when it is not
    // shown, and its end is the view that shows the last line whole.
    Memo.appendPlainText(Line);
    Memo.moveCursor(QTextCursor::End);
    QScrollBar* Bar = Memo.verticalScrollBar();
    Bar->setValue(Bar->maximum());
}

}  // namespace velmora
