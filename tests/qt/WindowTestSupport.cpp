/*
 * Sets up one TApplication on Qt's offscreen platform for the whole test program and gives the
 * window tests event-loop helpers with deadlines. PumpUntil and PumpFor spin the loop in 2 ms
 * waits. RunWithDeadline runs the application's own loop but ends it on timeout.
 * TModalBoxSafetyNet closes a modal box that is left open. TExceptionRecorder swaps the
 * application's exception hook for one that records senders and messages, and sets the hook to
 * nullptr again when it is destroyed.
 */
#include "WindowTestSupport.h"

#include <memory>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <velmora/qt/Application.h>

namespace velmora::test {
namespace {

class TWindowTestEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Headless whatever the developer's session offers: the offscreen
        // platform behaves the same on every machine.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The environment owns the one application for every test, and TearDown destroys it after
        // all of them; Initialize runs on it through the global Application.
        FApplication = std::make_unique<TApplication>(FArgc, FArgv);
        Application->Initialize();
    }
    void TearDown() override { FApplication.reset(); }

private:
    // Qt requires argc and argv to stay valid as long as the application lives, so they are
    // members that outlive FApplication.
    int FArgc = 1;
    char FName[24] = "velmora_window_test";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<TApplication> FApplication;
};

[[maybe_unused]] ::testing::Environment* const Environment =
    ::testing::AddGlobalTestEnvironment(new TWindowTestEnvironment);

}  // namespace

bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Deadline) {
    const auto GiveUp = std::chrono::steady_clock::now() + Deadline;
    while (!Condition()) {
        // The condition is checked before each wait, so a condition that already holds returns
        // true without pumping; once the deadline has passed with it still false, the result is
        // false.
        if (std::chrono::steady_clock::now() > GiveUp) return false;
        QTest::qWait(2);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds Span) {
    const auto End = std::chrono::steady_clock::now() + Span;
    while (std::chrono::steady_clock::now() < End) QTest::qWait(2);
}

int RunWithDeadline(const char* WhatEndsIt, std::chrono::milliseconds Deadline) {
    QTimer SafetyNet;
    SafetyNet.setSingleShot(true);
    // Terminate makes Run return, so a test whose loop never ends fails with this message instead
    // of hanging the whole program.
    QObject::connect(&SafetyNet, &QTimer::timeout, [&] {
        ADD_FAILURE() << "the application's loop was still running after " << Deadline.count()
                      << " ms: " << WhatEndsIt << " did not end it";
        Application->Terminate();
    });
    SafetyNet.start(Deadline);
    return Application->Run();
}

TModalBoxSafetyNet::TModalBoxSafetyNet(const char* WhatClosesIt, std::chrono::milliseconds Deadline)
    : FTimer(std::make_unique<QTimer>()) {
    FTimer->setSingleShot(true);
    // If no modal widget is open when the timer fires, the net stays silent; otherwise it fails
    // the test and rejects a dialog or closes any other widget, so the call blocked on it returns.
    QObject::connect(FTimer.get(), &QTimer::timeout, [WhatClosesIt, Deadline] {
        QWidget* Box = QApplication::activeModalWidget();
        if (Box == nullptr) return;
        ADD_FAILURE() << "a modal box was still open after " << Deadline.count() << " ms: " << WhatClosesIt
                      << " did not close it";
        if (auto* Dialog = qobject_cast<QDialog*>(Box)) {
            Dialog->reject();
        } else {
            Box->close();
        }
    });
    FTimer->start(Deadline);
}

// The timer is owned through FTimer, so destroying the net deletes it and disarms it once the
// guarded call is done.
TModalBoxSafetyNet::~TModalBoxSafetyNet() = default;

QStringList LinesOf(const QPlainTextEdit& Memo) { return Memo.toPlainText().split(QLatin1Char('\n')); }

void Click(QWidget& Widget) { QTest::mouseClick(&Widget, Qt::LeftButton); }

TExceptionRecorder::TExceptionRecorder() {
    // This replaces whatever hook was set, and the destructor clears it to nullptr rather than
    // restoring an earlier one.
    Application->SetOnException([this](TObject* Sender, const QString& Message) {
        Senders.push_back(Sender);
        Messages.push_back(Message);
    });
}

TExceptionRecorder::~TExceptionRecorder() { Application->SetOnException(nullptr); }

}  // namespace velmora::test
