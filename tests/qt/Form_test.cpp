// The window layer: how a form is taken apart, how the application's loop
// ends, how exceptions that escape handlers are reported, anchors, and the
// text box's lines.
#include <velmora/qt/Form.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <velmora/qt/Anchors.h>
#include <velmora/qt/Application.h>
#include <velmora/qt/EventDispatch.h>
#include <velmora/qt/MemoLines.h>
#include <velmora/qt/Timer.h>
#include "WindowTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Click;
using test::PumpFor;
using test::PumpUntil;

// What a form's destruction did, in order.
using TLog = std::vector<std::string>;

// A non-visual component that logs its destruction and what it could still
// see of the form at that moment.
class TProbe final : public TComponent {
public:
    // QPointer goes null once its widget is destroyed, so the log line shows whether window and
    // button still existed when this component was destroyed.
    TProbe(TComponent* AOwner, std::string AName, TLog& ALog, QPointer<QWidget> AWindow,
           QPointer<QWidget> AControl)
        : TComponent(AOwner), FName(std::move(AName)), FLog(ALog), FWindow(AWindow), FControl(AControl) {}
    ~TProbe() override {
        FLog.push_back(FName + (FWindow ? " window-alive" : "") + (FControl ? " control-alive" : ""));
    }

private:
    std::string FName;
    TLog& FLog;
    QPointer<QWidget> FWindow;
    QPointer<QWidget> FControl;
};

// Logs "timer" so the test can place the timer's destruction among the components.
class TTimerProbe final : public TTimer {
public:
    TTimerProbe(TComponent* AOwner, TLog& ALog) : TTimer(AOwner), FLog(ALog) {}
    ~TTimerProbe() override { FLog.push_back("timer"); }

private:
    TLog& FLog;
};

// A form with one button and, in this order, a component, a timer and a
// second component.
class TProbeForm final : public TForm {
public:
    // The destroyed lambdas hold Log by reference, and the test's Log outlives the form;
    // components are made first, timer, last, and the test expects them destroyed last, timer,
    // first.
    TProbeForm(TComponent* AOwner, TLog& Log) : TForm(AOwner) {
        Button = new QPushButton(QStringLiteral("Button"), Window());
        QObject::connect(Button, &QObject::destroyed, [&Log] { Log.push_back("control"); });
        QObject::connect(Window(), &QObject::destroyed, [&Log] { Log.push_back("window"); });
        new TProbe(this, "first", Log, Window(), Button);
        Timer = new TTimerProbe(this, Log);
        new TProbe(this, "last", Log, Window(), Button);
    }
    ~TProbeForm() override { DestroyForm(); }

    QPushButton* Button;
    TTimer* Timer;
};

// Logs the window's hiding.
class THideLogger final : public QObject {
public:
    explicit THideLogger(TLog& ALog) : FLog(ALog) {}
    // Returning false lets the hide event go on to the window; the filter only records it.
    bool eventFilter(QObject*, QEvent* Event) override {
        if (Event->type() == QEvent::Hide) FLog.push_back("hidden");
        return false;
    }

private:
    TLog& FLog;
};

TEST(FormTest, DestructionHidesTheWindowThenDestroysControlsThenComponentsNewestFirst) {
    TLog Log;
    auto* Form = new TProbeForm(Application, Log);
    Form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form->Window()));
    // The filter is installed only after the window is exposed, so the one hide logged is the one
    // during destruction.
    THideLogger Logger(Log);
    Form->Window()->installEventFilter(&Logger);

    delete Form;
    // Hiding comes first, the window's destroyed signal is logged before the button's, and both
    // probes log no alive suffix, so components go only after all widgets are gone.
    EXPECT_EQ(Log, (TLog{"hidden", "window", "control", "last", "timer", "first"}));
}

TEST(FormTest, TheFirstFormCreatedIsTheMainFormAndClosingItEndsRun) {
    // The main form is the first form created, so this needs every earlier test to have deleted
    // its forms.
    ASSERT_EQ(Application->MainForm(), nullptr) << "forms of earlier tests are gone";
    TForm* Form = nullptr;
    // CreateForm fills the pointer with a new form owned by Application; the first such form
    // becomes MainForm, the second does not.
    Application->CreateForm(Form);
    TForm* Second = nullptr;
    Application->CreateForm(Second);
    ASSERT_EQ(Application->MainForm(), Form);
    EXPECT_EQ(Form->Owner(), Application);

    // The close is queued to run 50 ms into the loop; if it does not end Run, RunWithDeadline
    // fails the test and terminates the loop.
    QTimer::singleShot(50, [Form] { Form->Close(); });
    EXPECT_EQ(test::RunWithDeadline("closing the main form"), 0);
    EXPECT_FALSE(Form->Visible());
    // Deleting the main form clears MainForm, and Second is deleted too, so later tests start with
    // no forms.
    delete Form;
    EXPECT_EQ(Application->MainForm(), nullptr);
    delete Second;
}

TEST(FormTest, ShowPlacesTheWindowOnceAsPositionSays) {
    struct TRow {
        TPosition Position;
        bool Centred;
    };
    // poDesigned keeps the set top-left (3, 4); the other two must put the frame's centre within 2
    // pixels, in Manhattan distance, of the available screen area's centre, even poOwnerFormCenter
    // with no owner form.
    for (const TRow Row :
         {TRow{poDesigned, false}, TRow{poScreenCenter, true}, TRow{poOwnerFormCenter, true}}) {
        SCOPED_TRACE(static_cast<int>(Row.Position));
        TForm Form(nullptr);
        Form.Window()->setGeometry(3, 4, 200, 100);
        Form.SetPosition(Row.Position);
        Form.Show();
        const QRect Screen = Form.Window()->screen()->availableGeometry();
        if (Row.Centred) {
            EXPECT_LE((Form.Window()->frameGeometry().center() - Screen.center()).manhattanLength(), 2);
        } else {
            EXPECT_EQ(Form.Window()->geometry().topLeft(), QPoint(3, 4));
        }
    }
}

// ------------------------------------------------------- the dispatch

TEST(DispatchTest, ATimerHandlerThatThrowsIsReportedAndTheTimerKeepsTicking) {
    // The recorder takes the application's exception hook for this test, so errors are collected
    // instead of shown in a box.
    test::TExceptionRecorder Errors;
    TTimer Timer(nullptr);
    int Ticks = 0;
    Timer.SetInterval(10);
    Timer.SetOnTimer([&](TObject*) {
        ++Ticks;
        // The first tick throws a standard exception and reports its message; the second throws an
        // int and reports "Unknown exception."; ticks 3 and 4 show the timer kept running.
        if (Ticks == 1) throw std::runtime_error("first tick failed");
        if (Ticks == 2) throw 42;  // not a standard exception
    });
    ASSERT_TRUE(PumpUntil([&] { return Ticks >= 4; }));
    Timer.SetEnabled(false);
    EXPECT_EQ(Errors.Messages,
              (QStringList{QStringLiteral("first tick failed"), QStringLiteral("Unknown exception.")}));
    EXPECT_EQ(Errors.Senders, (std::vector<TObject*>{&Timer, &Timer}));
}

TEST(DispatchTest, WithoutAHookTheErrorBoxShowsTheMessageAndTheLoopGoesOn) {
    // No hook may be set, so the dispatch falls back to the modal error box.
    ASSERT_FALSE(Application->OnException());
    TForm Form(nullptr);
    auto* Button = new QPushButton(QStringLiteral("Go"), Form.Window());
    Button->setGeometry(0, 0, 60, 20);
    // BindClick routes the click through the dispatch, so the exception ends up in the error box
    // instead of escaping into Qt.
    BindClick(*Button, &Form, [](TObject*) { throw std::runtime_error("the handler failed"); });
    Form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.Window()));

    // The timer goes on ticking while the box is open; it also closes it.
    TTimer Timer(nullptr);
    QString Shown;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    int TicksWhileOpen = 0;
    Timer.SetInterval(10);
    // The handler waits for three ticks with the box open, which shows the loop keeps running
    // under it, then reads text and icon and accepts the box so Click can return.
    Timer.SetOnTimer([&](TObject*) {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (Box == nullptr) return;
        if (++TicksWhileOpen < 3) return;
        Shown = Box->text();
        Icon = Box->icon();
        Box->accept();
    });
    // If the test's timer never closes the box, the net fails the test and closes it rather than
    // leaving Click blocked.
    const test::TModalBoxSafetyNet SafetyNet("the test's timer");
    Click(*Button);  // returns once the box is closed
    EXPECT_EQ(Shown, QStringLiteral("the handler failed"));
    EXPECT_EQ(Icon, QMessageBox::Critical);
    EXPECT_GE(TicksWhileOpen, 3);
}

TEST(DispatchTest, AHookThatThrowsFallsBackToTheErrorBox) {
    Application->SetOnException(
        [](TObject*, const QString&) { throw std::runtime_error("the hook failed"); });
    QString Shown;
    // A zero timer fires inside the loop the open box runs, since Dispatch below blocks until the
    // box is closed.
    QTimer::singleShot(0, [&] {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (Box != nullptr) {
            Shown = Box->text();
            Box->accept();
        }
    });
    const test::TModalBoxSafetyNet SafetyNet("the single-shot timer");
    Dispatch(nullptr, [](TObject*) { throw std::runtime_error("the handler failed"); });  // shows the box
    // The hook is cleared so later tests find none, as the no-hook test requires.
    Application->SetOnException(nullptr);
    EXPECT_EQ(Shown, QStringLiteral("the hook failed"));
}

TEST(ApplicationTest, ThereIsOnlyOne) {
    int Argc = 1;
    char Name[] = "second";
    char* Argv[] = {Name, nullptr};
    // A second TApplication throws std::logic_error, and the existing global Application is left
    // in place.
    EXPECT_THROW(TApplication(Argc, Argv), std::logic_error);
    EXPECT_NE(Application, nullptr);
}

TEST(ApplicationTest, MainFormOnTaskBarIsKept) {
    const bool Before = Application->MainFormOnTaskBar();
    Application->SetMainFormOnTaskBar(true);
    EXPECT_TRUE(Application->MainFormOnTaskBar());
    // Restored so later tests see the earlier setting.
    Application->SetMainFormOnTaskBar(Before);
}

// ------------------------------------------------------- anchors

struct TAnchorRow {
    const char* Name;
    TAnchors Anchors;
    QRect AfterGrowing;  // parent 200 x 100 grown to 300 x 160; control at (10, 20), 50 x 30
};
void PrintTo(const TAnchorRow& Row, std::ostream* Out) { *Out << Row.Name; }

class AnchorsTest : public ::testing::TestWithParam<TAnchorRow> {};

TEST_P(AnchorsTest, KeepTheDistancesToTheAnchoredSides) {
    QWidget Parent;
    Parent.resize(200, 100);
    QWidget Control(&Parent);
    Control.setGeometry(10, 20, 50, 30);
    SetAnchors(Control, GetParam().Anchors);
    Parent.show();  // a hidden widget gets its resize events only when shown
    Parent.resize(300, 160);
    EXPECT_EQ(Control.geometry(), GetParam().AfterGrowing);
    // Shrinking back must restore the exact first geometry, so the anchored distances do not drift
    // after a round trip.
    Parent.resize(200, 100);
    EXPECT_EQ(Control.geometry(), QRect(10, 20, 50, 30));
}

// The parent grows by 100 x 60: AllFour gives 50 + 100 = 150 by 30 + 60 = 90; RightBottom moves to
// (110, 80); unanchored axes keep the control centred, so None moves by half, to (60, 50).
INSTANTIATE_TEST_SUITE_P(
    Sides, AnchorsTest,
    ::testing::Values(TAnchorRow{"LeftTop", akLeft | akTop, QRect(10, 20, 50, 30)},
                      TAnchorRow{"AllFour", akLeft | akTop | akRight | akBottom, QRect(10, 20, 150, 90)},
                      TAnchorRow{"RightBottom", akRight | akBottom, QRect(110, 80, 50, 30)},
                      TAnchorRow{"LeftRight", akLeft | akRight, QRect(10, 50, 150, 30)},
                      TAnchorRow{"None", 0, QRect(60, 50, 50, 30)}),
    [](const ::testing::TestParamInfo<TAnchorRow>& Info) { return std::string(Info.param.Name); });

TEST(AnchorsTest2, SettingThemAgainReplacesTheEarlierOnes) {
    QWidget Parent;
    Parent.resize(200, 100);
    QWidget Control(&Parent);
    Control.setGeometry(10, 20, 50, 30);
    // akRight alone would move the control to x = 110 after growing, so an unchanged rect shows
    // the second call replaced it.
    SetAnchors(Control, akRight);
    SetAnchors(Control, akLeft | akTop);
    Parent.show();
    Parent.resize(300, 160);
    EXPECT_EQ(Control.geometry(), QRect(10, 20, 50, 30));
}

// ------------------------------------------------------- text box lines

TEST(MemoLinesTest, AddAppendsALineAndFollowsItEvenAfterTheUserScrolledUp) {
    QPlainTextEdit Memo;
    Memo.resize(200, 60);
    // The starting line means 30 adds give 31 lines, with "29" last.
    Memo.setPlainText(QStringLiteral("Ready."));
    Memo.show();
    for (int I = 0; I < 30; ++I) MemoLinesAdd(Memo, QString::number(I));
    EXPECT_EQ(Memo.toPlainText().split('\n').size(), 31);
    EXPECT_EQ(Memo.toPlainText().split('\n').last(), QStringLiteral("29"));
    QScrollBar* Bar = Memo.verticalScrollBar();
    ASSERT_GT(Bar->maximum(), 0);
    EXPECT_EQ(Bar->value(), Bar->maximum());
    // The user scrolls to the top; the next add must still bring the view back to the bottom.
    Bar->setValue(0);
    MemoLinesAdd(Memo, QStringLiteral("newest"));
    EXPECT_EQ(Bar->value(), Bar->maximum());
}

}  // namespace
}  // namespace velmora
