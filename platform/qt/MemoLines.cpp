#include "platform/qt/MemoLines.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace velmora {

void MemoLinesAdd(QPlainTextEdit& Memo, const QString& Line) {
    // appendPlainText alone only follows the newest line when the view is
    // already at the bottom; a user who clicked further up would stop the
    // view from following. Moving the caret to the end and scrolling to it
    // always shows the newest line.
    Memo.appendPlainText(Line);
    Memo.moveCursor(QTextCursor::End);
    Memo.ensureCursorVisible();
}

}  // namespace velmora
