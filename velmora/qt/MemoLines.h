// Adding lines to a multi-line text box (QPlainTextEdit), the way a program
// reports progress to the user.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>

class QPlainTextEdit;

namespace velmora {

// Appends Line as a new last line and scrolls so that it is in view. The
// caret moves to the end, as typing would leave it; the user's edits above
// stay as they are.
void MemoLinesAdd(QPlainTextEdit& Memo, const QString& Line);

}  // namespace velmora
