// Helpers for the window tests: the one application object of the test
// process, waits that keep the message loop running, and access to what the
// text box shows.
//
// The application is built once per process by a global test environment,
// on Qt's offscreen platform, so the tests need no display. Its OnException
// hook is left unset; tests that check error reporting set it themselves
// (TExceptionRecorder) and clear it again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include <velmora/platform/Object.h>

class QPlainTextEdit;
class QTimer;
class QWidget;

namespace velmora::test {

// Runs the message loop (timers tick, posted events are delivered) until
// Condition holds; false when Deadline passed first. The deadline only bounds
// a failing test.
bool PumpUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Deadline = std::chrono::seconds(30));

// Runs the message loop for about Span: for checks that something does NOT
// happen. A slow machine makes such a check weaker, never wrong.
void PumpFor(std::chrono::milliseconds Span);

// Application->Run(), with a safety net for a test whose own way of ending
// the loop fails: a loop still running after Deadline fails the test, naming
// WhatEndsIt, and is ended with Terminate. Returns Run's exit code.
int RunWithDeadline(const char* WhatEndsIt, std::chrono::milliseconds Deadline = std::chrono::seconds(30));

// For as long as it lives: a modal box still open after Deadline fails the
// test, naming WhatClosesIt, and is closed, so a test whose own closer never
// fires ends instead of waiting for a user.
class TModalBoxSafetyNet {
public:
    explicit TModalBoxSafetyNet(const char* WhatClosesIt,
                                std::chrono::milliseconds Deadline = std::chrono::seconds(30));
    ~TModalBoxSafetyNet();
    TModalBoxSafetyNet(const TModalBoxSafetyNet&) = delete;
    TModalBoxSafetyNet& operator=(const TModalBoxSafetyNet&) = delete;

private:
    std::unique_ptr<QTimer> FTimer;
};

// The text box's lines, one per paragraph.
QStringList LinesOf(const QPlainTextEdit& Memo);

// Clicks the middle of Widget with the left mouse button, as a user would.
void Click(QWidget& Widget);

// Replaces the error box for as long as it lives and keeps every message
// that would have been shown.
class TExceptionRecorder {
public:
    TExceptionRecorder();
    ~TExceptionRecorder();
    TExceptionRecorder(const TExceptionRecorder&) = delete;
    TExceptionRecorder& operator=(const TExceptionRecorder&) = delete;

    QStringList Messages;
    std::vector<TObject*> Senders;
};

}  // namespace velmora::test
