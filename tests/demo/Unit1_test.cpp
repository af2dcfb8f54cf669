// Form1 driven through real clicks on the offscreen platform: its layout, the
// lines it shows for the pool's messages and results, stopping, errors, and
// closing while work is in progress.
//
// Most tests queue their own short work items (tens to hundreds of
// milliseconds) instead of the buttons' two-second ones; one end-to-end test
// keeps the real ones.
#include "demo/Unit1.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <velmora/qt/Application.h>
#include "WindowTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Click;
using test::LinesOf;
using test::PumpFor;
using test::PumpUntil;

const QString Ready = QStringLiteral("Ready.");
const QString Running = QStringLiteral("TVelmora running...");
const QString Stopped = QStringLiteral("TVelmora stoped.");

QString StartingLine(int ID) {
    return QStringLiteral("Thread message arrived from thread: %1: Starting.").arg(ID);
}
QString TerminatedLine(int ID) {
    return QStringLiteral("Thread message arrived from thread: %1: Terminated.").arg(ID);
}
QString ResultLine(int ID) {
    return QStringLiteral("Thread result arrived: %1 finished successfuly.").arg(ID);
}

// A work item that counts how many of its kind are alive, so a test can tell
// when the workers have freed them.
class TCountedWork final : public TWork {
public:
    TCountedWork(std::int32_t AID, std::int32_t ATimeToWait) {
        ID = AID;
        TimeToWait = ATimeToWait;
        Alive.fetch_add(1);
    }
    ~TCountedWork() override { Alive.fetch_sub(1); }
    TCountedWork(const TCountedWork&) = delete;
    TCountedWork& operator=(const TCountedWork&) = delete;
    static inline std::atomic<int> Alive{0};
};

TWorkMessage* NewMessage(std::int32_t ID, const std::u16string& Text) {
    auto* Message = new TWorkMessage;
    Message->ID = ID;
    Message->Text = Text;
    return Message;
}

TWorkResult* NewResult(std::int32_t ID, const std::u16string& Text) {
    auto* Result = new TWorkResult;
    Result->ID = ID;
    Result->Text = Text;
    return Result;
}

class Form1Test : public ::testing::Test {
protected:
    void SetUp() override {
        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
        Form1->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form1->Window()));
    }

    void TearDown() override {
        delete Form1;  // waits for the items the workers are busy with
        EXPECT_EQ(Form1, nullptr);
    }

    QStringList Lines() const { return LinesOf(*Form1->Memo1); }
    int Count(const QString& Line) const { return static_cast<int>(Lines().count(Line)); }
    int IndexOf(const QString& Line) const { return static_cast<int>(Lines().indexOf(Line)); }

    // Queues a work item of the test's own; the pool owns it from here on.
    void AddWork(std::int32_t ID, std::int32_t TimeToWait) {
        auto* Work = new TWork;
        Work->ID = ID;
        Work->TimeToWait = TimeToWait;
        ASSERT_TRUE(Form1->Velmora21->AddWork(Work));
    }
};

// ---------------------------------------------------------------- layout

struct TControlRow {
    const char* Name;
    QRect Geometry;
    const char* Caption;  // null for the text box
};

TEST_F(Form1Test, ControlsSitWhereTheDescriptionPutsThem) {
    const TControlRow Rows[] = {
        {"Button1", QRect(8, 8, 75, 25), "Start"},
        {"Button2", QRect(89, 8, 75, 25), "Stop"},
        {"Button3", QRect(178, 8, 75, 25), "Add 10 work"},
        {"Memo1", QRect(8, 39, 464, 202), nullptr},
    };
    for (const TControlRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        auto* Control = Form1->Window()->findChild<QWidget*>(QString::fromLatin1(Row.Name));
        ASSERT_NE(Control, nullptr);
        EXPECT_EQ(Control->geometry(), Row.Geometry);
        if (Row.Caption != nullptr) {
            ASSERT_NE(qobject_cast<QPushButton*>(Control), nullptr);
            EXPECT_EQ(qobject_cast<QPushButton*>(Control)->text(), QString::fromLatin1(Row.Caption));
        }
    }
    EXPECT_EQ(Form1->Button1->objectName(), QStringLiteral("Button1"));
    EXPECT_EQ(Form1->Memo1->objectName(), QStringLiteral("Memo1"));
}

TEST_F(Form1Test, TabGoesFromButton1ToButton2ToButton3ToMemo1) {
    const std::vector<QWidget*> Order = {Form1->Button1, Form1->Button2, Form1->Button3, Form1->Memo1};
    for (std::size_t I = 0; I + 1 < Order.size(); ++I) {
        SCOPED_TRACE(Order[I]->objectName().toStdString());
        EXPECT_EQ(Order[I]->nextInFocusChain(), Order[I + 1]);
    }
    // Tab in the text box moves on, as in every other control, instead of
    // typing a tab character.
    EXPECT_TRUE(Form1->Memo1->tabChangesFocus());
    for (QWidget* Control : Order) EXPECT_TRUE(Control->focusPolicy() & Qt::TabFocus);
}

TEST_F(Form1Test, WindowHasItsDesignedCaptionSizeColourAndFont) {
    QWidget* Window = Form1->Window();
    EXPECT_EQ(Window->windowTitle(), QStringLiteral("Form1"));
    EXPECT_EQ(Window->objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(Window->size(), QSize(480, 249));  // the client area

    // The face colour is the host's colour for button faces.
    EXPECT_TRUE(Window->autoFillBackground());
    EXPECT_EQ(Window->palette().color(QPalette::Window), Window->palette().color(QPalette::Button));

    // Tahoma with 11-pixel characters, or the host's sans font at that size.
    const QFont Font = Window->font();
    EXPECT_EQ(Font.pixelSize(), 11);
    const QString Expected = QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                                 ? QStringLiteral("Tahoma")
                                 : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    EXPECT_EQ(Font.family(), Expected);
    EXPECT_EQ(QFontInfo(Form1->Button1->font()).pixelSize(), 11);  // the controls inherit it
    EXPECT_EQ(QFontInfo(Form1->Memo1->font()).pixelSize(), 11);
}

TEST_F(Form1Test, WindowOpensCentredOnTheScreen) {
    const QRect Available = Form1->Window()->screen()->availableGeometry();
    const QPoint Centre = Form1->Window()->frameGeometry().center();
    EXPECT_LE(std::abs(Centre.x() - Available.center().x()), 1);
    EXPECT_LE(std::abs(Centre.y() - Available.center().y()), 1);
}

TEST_F(Form1Test, TextBoxStartsWithReadyIsEditableWrapsAndHasNoScrollBars) {
    QPlainTextEdit* Memo = Form1->Memo1;
    EXPECT_EQ(Lines(), QStringList{Ready});
    EXPECT_FALSE(Memo->isReadOnly());
    EXPECT_EQ(Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // The user can type into it.
    Memo->setFocus();
    Memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(Memo, QStringLiteral(" ok"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("Ready. ok")});
}

TEST_F(Form1Test, TextBoxGrowsWithTheWindowOnAllFourSides) {
    Form1->Window()->resize(600, 400);
    EXPECT_EQ(Form1->Memo1->geometry(), QRect(8, 39, 600 - 16, 400 - 47));
    EXPECT_EQ(Form1->Button3->geometry(), QRect(178, 8, 75, 25));  // buttons stay put
    Form1->Window()->resize(480, 249);
    EXPECT_EQ(Form1->Memo1->geometry(), QRect(8, 39, 464, 202));
}

TEST_F(Form1Test, TextBoxScrollsToShowTheNewestLine) {
    QScrollBar* Bar = Form1->Memo1->verticalScrollBar();
    for (int ID = 0; ID < 40; ++ID) Form1->Velmora21->MessageQueue.Add(NewMessage(ID, u"Starting."));
    ASSERT_TRUE(PumpUntil([&] { return Count(StartingLine(39)) == 1; }));
    EXPECT_GT(Bar->maximum(), 0);
    EXPECT_EQ(Bar->value(), Bar->maximum());

    // Also after the user has scrolled up.
    Bar->setValue(0);
    Form1->Velmora21->ResultMessageQueue.Add(NewResult(0, u"finished successfuly."));
    ASSERT_TRUE(PumpUntil([&] { return Count(ResultLine(0)) == 1; }));
    EXPECT_EQ(Bar->value(), Bar->maximum());
}

TEST_F(Form1Test, TimerDrainsEvery33Milliseconds) {
    EXPECT_EQ(Form1->Timer1->Interval(), 33);
    EXPECT_TRUE(Form1->Timer1->Enabled());
    EXPECT_TRUE(Form1->Timer1->Active());
}

TEST_F(Form1Test, PoolHasItsDefaultsAndTheThreeBindings) {
    TVelmora2& Pool = *Form1->Velmora21;
    EXPECT_EQ(Pool.Owner(), Form1);
    EXPECT_EQ(Pool.ThreadCount(), tcAutomatic);
    EXPECT_TRUE(Pool.AutoFreeData());
    EXPECT_TRUE(Pool.AutoFreeResults());
    EXPECT_TRUE(Pool.AutoFreeMessages());
    EXPECT_TRUE(Pool.ReportProgress());
    EXPECT_EQ(Pool.ThreadPriority, tpNormal);
    EXPECT_EQ(Pool.Parameters, nullptr);
    EXPECT_FALSE(Pool.ThreadStartCallback());
    EXPECT_FALSE(Pool.ThreadFinishedCallback());
    EXPECT_TRUE(Pool.ThreadWorkerCallback());
    EXPECT_TRUE(Pool.ThreadResultsCallback());
    EXPECT_TRUE(Pool.ThreadMessage());
    EXPECT_FALSE(Pool.Active());
    // Created before the timer, so the form destroys it last, after the
    // timer has stopped.
    ASSERT_EQ(Form1->ComponentCount(), 2);
    EXPECT_EQ(Form1->Components(0), &Pool);
    EXPECT_EQ(Form1->Components(1), Form1->Timer1);
}

// ------------------------------------------------------- Add 10 work

class AddTenWorkTest : public Form1Test, public ::testing::WithParamInterface<bool> {};

TEST_P(AddTenWorkTest, ThreeClicksQueueTheNextThirtyItemsInOrder) {
    const bool PoolRunning = GetParam();
    TVelmora2& Pool = *Form1->Velmora21;
    const std::int32_t First = WorkIDCounter;

    // With the pool running, one worker takes the items in queue order and
    // records them instead of sleeping two seconds on each.
    std::mutex TakenLock;
    std::vector<std::pair<std::int32_t, std::int32_t>> Taken;  // ID, TimeToWait
    if (PoolRunning) {
        Pool.SetThreadCount(tcManual);
        Pool.SetThreadCountManual(1);
        Pool.SetThreadWorkerCallback([&](TVelmoraThread*, TObject*, TObject*& Data, TObject*&) {
            const auto& Work = dynamic_cast<const TWork&>(*Data);
            std::lock_guard Lock(TakenLock);
            Taken.emplace_back(Work.ID, Work.TimeToWait);
        });
        Click(*Form1->Button1);
    }

    for (int Press = 0; Press < 3; ++Press) Click(*Form1->Button3);
    EXPECT_EQ(WorkIDCounter, First + 30);

    if (PoolRunning) {
        ASSERT_TRUE(PumpUntil([&] { return Pool.WorkFinished(); }));
        Click(*Form1->Button2);
    } else {
        EXPECT_EQ(Pool.WorkLeft(), 30);
        while (TObject* Item = Pool.WorkMessageQueue.Pop()) {
            const auto& Work = dynamic_cast<const TWork&>(*Item);
            Taken.emplace_back(Work.ID, Work.TimeToWait);
            delete Item;
        }
        Pool.Clear();
    }
    ASSERT_EQ(Taken.size(), 30U);
    for (std::int32_t I = 0; I < 30; ++I) {
        EXPECT_EQ(Taken[static_cast<std::size_t>(I)].first, First + I);
        EXPECT_EQ(Taken[static_cast<std::size_t>(I)].second, 2000);
    }
    // "Add 10 work" itself shows nothing.
    const QStringList Expected = PoolRunning ? QStringList{Ready, Running, Stopped} : QStringList{Ready};
    EXPECT_EQ(Lines(), Expected);
}

INSTANTIATE_TEST_SUITE_P(PoolStoppedOrRunning, AddTenWorkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                             return Info.param ? "Running" : "Stopped";
                         });

// ------------------------------------------------------- Start and Stop

struct TButtonsRow {
    const char* Name;
    std::vector<int> Presses;  // 1 = Start, 2 = Stop
    QStringList Expected;
    bool ActiveAfter;
};

void PrintTo(const TButtonsRow& Row, std::ostream* Out) { *Out << Row.Name; }

class StartStopTest : public Form1Test, public ::testing::WithParamInterface<TButtonsRow> {};

TEST_P(StartStopTest, WithNothingQueuedShowOnlyTheirOwnLines) {
    const TButtonsRow& Row = GetParam();
    for (int Press : Row.Presses) Click(Press == 1 ? *Form1->Button1 : *Form1->Button2);
    EXPECT_EQ(Lines(), Row.Expected);
    PumpFor(300ms);  // several ticks: nothing else turns up
    EXPECT_EQ(Lines(), Row.Expected);
    EXPECT_EQ(Form1->Velmora21->Active(), Row.ActiveAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Presses, StartStopTest,
    ::testing::Values(TButtonsRow{"Start", {1}, {Ready, Running}, true},
                      TButtonsRow{"StopBeforeAnyStart", {2}, {Ready, Stopped}, false},
                      TButtonsRow{"StartThenStop", {1, 2}, {Ready, Running, Stopped}, false},
                      // A second Start leaves the running workers as they are;
                      // the window reports it again all the same.
                      TButtonsRow{"StartTwice", {1, 1}, {Ready, Running, Running}, true}),
    [](const ::testing::TestParamInfo<TButtonsRow>& Info) { return std::string(Info.param.Name); });

TEST_F(Form1Test, ItemsAddedAfterStartAreTakenPromptly) {
    Click(*Form1->Button1);
    ASSERT_TRUE(PumpUntil([&] { return Form1->Velmora21->WorkMessageQueue.Waiting() > 0; }))
        << "the workers are idle now";
    // How fast an idle worker takes it is the benchmarks' business; here it
    // must simply be taken without another press of a button.
    AddWork(7, 50);
    ASSERT_TRUE(PumpUntil([&] { return Count(StartingLine(7)) == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return Count(ResultLine(7)) == 1; }));
    EXPECT_EQ(Lines(), (QStringList{Ready, Running, StartingLine(7), ResultLine(7)}));
}

// ------------------------------------------------------- a typical run

TEST_F(Form1Test, TypicalRunShowsEachItemsStartingLineThenItsResultLine) {
    constexpr int Items = 12;
    for (int ID = 0; ID < Items; ++ID) AddWork(100 + ID, 60);
    Click(*Form1->Button1);
    ASSERT_TRUE(PumpUntil(
        [&] { return Form1->Velmora21->WorkFinished() && Count(ResultLine(100 + Items - 1)) == 1; }));
    PumpFor(100ms);

    const QStringList Shown = Lines();
    ASSERT_EQ(Shown.size(), 2 + 2 * Items) << Shown.join('\n').toStdString();
    EXPECT_EQ(Shown.mid(0, 2), (QStringList{Ready, Running}));
    for (int ID = 100; ID < 100 + Items; ++ID) {
        SCOPED_TRACE(ID);
        EXPECT_EQ(Shown.count(StartingLine(ID)), 1);
        EXPECT_EQ(Shown.count(ResultLine(ID)), 1);
        EXPECT_LT(Shown.indexOf(StartingLine(ID)), Shown.indexOf(ResultLine(ID)));
    }
}

struct TTickRow {
    const char* Name;
    // Queued in this order between two ticks: 'r' a result, 'm' a message.
    const char* Arrivals;
};

void PrintTo(const TTickRow& Row, std::ostream* Out) { *Out << Row.Name; }

class OneTickTest : public Form1Test, public ::testing::WithParamInterface<TTickRow> {};

TEST_P(OneTickTest, ShowsAllWaitingMessageLinesBeforeAllWaitingResultLines) {
    TVelmora2& Pool = *Form1->Velmora21;
    QStringList Messages;
    QStringList Results;
    // Queued from one turn of the message loop, so that one tick finds them
    // all, whatever order they arrived in.
    int ID = 0;
    for (const char* Arrival = GetParam().Arrivals; *Arrival != '\0'; ++Arrival, ++ID) {
        if (*Arrival == 'm') {
            Pool.MessageQueue.Add(NewMessage(ID, u"Starting."));
            Messages << StartingLine(ID);
        } else {
            Pool.ResultMessageQueue.Add(new TProgress);
            Pool.ResultMessageQueue.Add(NewResult(ID, u"finished successfuly."));
            Results << ResultLine(ID);
        }
    }
    const int Expected = 1 + static_cast<int>(Messages.size() + Results.size());
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == Expected; }));
    EXPECT_EQ(Lines(), QStringList{Ready} + Messages + Results);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, OneTickTest,
                         ::testing::Values(TTickRow{"ResultThenNextItemsStarting", "rm"},
                                           TTickRow{"TwoWorkersFinishAndTakeNext", "rrmm"},
                                           TTickRow{"Interleaved", "rmrmrm"},
                                           TTickRow{"MessagesOnly", "mmm"}),
                         [](const ::testing::TestParamInfo<TTickRow>& Info) {
                             return std::string(Info.param.Name);
                         });

// ------------------------------------------------------- Stop while sleeping

TEST_F(Form1Test, StopWhileItemsSleepShowsStoppedThenTerminatedAndLaterStartRunsTheRest) {
    TVelmora2& Pool = *Form1->Velmora21;
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(2);
    AddWork(0, 1500);  // taken by the two workers, stopped during their sleep
    AddWork(1, 1500);
    AddWork(2, 50);  // not taken before the stop
    AddWork(3, 50);
    AddWork(4, 50);
    Click(*Form1->Button1);
    ASSERT_TRUE(PumpUntil([&] { return Count(StartingLine(0)) == 1 && Count(StartingLine(1)) == 1; }));

    Click(*Form1->Button2);  // blocks until both have slept their time out
    EXPECT_FALSE(Pool.Active());
    EXPECT_EQ(Lines().last(), Stopped);

    ASSERT_TRUE(PumpUntil([&] { return Count(TerminatedLine(0)) == 1 && Count(TerminatedLine(1)) == 1; }));
    PumpFor(150ms);
    // The two workers run side by side, so each pair may come in either order.
    QStringList Shown = Lines();
    ASSERT_EQ(Shown.size(), 7) << Shown.join('\n').toStdString();
    std::sort(Shown.begin() + 2, Shown.begin() + 4);
    std::sort(Shown.begin() + 5, Shown.begin() + 7);
    EXPECT_EQ(Shown, (QStringList{Ready, Running, StartingLine(0), StartingLine(1), Stopped,
                                  TerminatedLine(0), TerminatedLine(1)}))
        << "Terminated. lines follow the stop, and no result lines";
    EXPECT_EQ(Pool.WorkMessageQueue.Count(), 3);
    EXPECT_EQ(Pool.WorkLeft(), 3);

    Click(*Form1->Button1);
    ASSERT_TRUE(PumpUntil([&] { return Pool.WorkFinished() && Count(ResultLine(4)) == 1; }));
    for (int ID = 2; ID <= 4; ++ID) {
        SCOPED_TRACE(ID);
        EXPECT_EQ(Count(StartingLine(ID)), 1);
        EXPECT_EQ(Count(ResultLine(ID)), 1);
        EXPECT_GT(IndexOf(StartingLine(ID)), IndexOf(TerminatedLine(1)));
    }
    EXPECT_EQ(Count(ResultLine(0)) + Count(ResultLine(1)), 0);
}

// ------------------------------------------------------- errors

// A message that is not a TWorkMessage: the message handler cannot show it.
class TForeignMessage final : public TObject {};

TEST_F(Form1Test, MessageHandlerThatThrowsShowsItsMessageAndTheNextTickDrainsTheRest) {
    test::TExceptionRecorder Errors;
    TVelmora2& Pool = *Form1->Velmora21;
    // The drain stops at the foreign object and does not free it.
    auto Foreign = std::make_unique<TForeignMessage>();
    Pool.MessageQueue.Add(NewMessage(1, u"Starting."));
    Pool.MessageQueue.Add(Foreign.get());
    Pool.MessageQueue.Add(NewMessage(3, u"Starting."));
    Pool.ResultMessageQueue.Add(NewResult(3, u"finished successfuly."));

    ASSERT_TRUE(PumpUntil([&] { return Count(ResultLine(3)) == 1; }));
    EXPECT_EQ(Errors.Messages, QStringList{QString::fromLatin1(std::bad_cast().what())});
    ASSERT_EQ(Errors.Senders.size(), 1U);
    EXPECT_EQ(Errors.Senders[0], Form1->Timer1);
    EXPECT_EQ(Lines(), (QStringList{Ready, StartingLine(1), StartingLine(3), ResultLine(3)}));

    // The timer goes on ticking.
    Pool.MessageQueue.Add(NewMessage(4, u"Starting."));
    ASSERT_TRUE(PumpUntil([&] { return Count(StartingLine(4)) == 1; }));
    EXPECT_EQ(Errors.Messages.size(), 1);
}

TEST_F(Form1Test, ResultsHandlerThatThrowsShowsItsMessageAndTheNextTickDrainsTheRest) {
    test::TExceptionRecorder Errors;
    TVelmora2& Pool = *Form1->Velmora21;
    // The real handler, made to fail on item 2 the way a faulty handler would.
    TObject* Failed = nullptr;
    Pool.SetThreadResultsCallback([&](TObject* Sender, TObject*& Results) {
        if (dynamic_cast<TWorkResult&>(*Results).ID == 2) {
            Failed = Results;  // not freed by the drain that this ends
            throw std::runtime_error("cannot show result 2");
        }
        Form1->Velmora21ThreadResultsCallback(Sender, Results);
    });
    for (int ID = 1; ID <= 3; ++ID) {
        Pool.ResultMessageQueue.Add(new TProgress);
        Pool.ResultMessageQueue.Add(NewResult(ID, u"finished successfuly."));
    }

    ASSERT_TRUE(PumpUntil([&] { return Count(ResultLine(3)) == 1; }));
    EXPECT_EQ(Errors.Messages, QStringList{QStringLiteral("cannot show result 2")});
    EXPECT_EQ(Lines(), (QStringList{Ready, ResultLine(1), ResultLine(3)}));
    delete Failed;
}

TEST_F(Form1Test, StartThatThrowsShowsItsMessageAndAddsNoRunningLine) {
    test::TExceptionRecorder Errors;
    Form1->Velmora21->SetThreadCount(tcManual);
    Form1->Velmora21->SetThreadCountManual(-1);
    Click(*Form1->Button1);
    ASSERT_EQ(Errors.Messages.size(), 1);
    EXPECT_TRUE(Errors.Messages[0].contains(QStringLiteral("negative"))) << Errors.Messages[0].toStdString();
    EXPECT_EQ(Errors.Senders[0], Form1);
    EXPECT_EQ(Lines(), QStringList{Ready});

    // The window goes on working.
    Form1->Velmora21->SetThreadCountManual(1);
    Click(*Form1->Button1);
    EXPECT_EQ(Lines(), (QStringList{Ready, Running}));
}

// ------------------------------------------------------- closing

TEST_F(Form1Test, ClosingWhileItemsRunHidesAtOnceAndEndsAfterTheItemsFinish) {
    ASSERT_EQ(Application->MainForm(), Form1);
    TVelmora2& Pool = *Form1->Velmora21;
    Pool.SetThreadCount(tcManual);
    Pool.SetThreadCountManual(2);
    Pool.AddWork(new TCountedWork(0, 1500));
    Pool.AddWork(new TCountedWork(1, 1500));
    Click(*Form1->Button1);

    bool VisibleRightAfterClose = true;
    int AliveAtClose = -1;
    QTimer Closer;
    QObject::connect(&Closer, &QTimer::timeout, [&] {
        if (Count(StartingLine(0)) + Count(StartingLine(1)) < 2) return;
        Closer.stop();
        AliveAtClose = TCountedWork::Alive.load();
        Form1->Window()->close();  // as the window's close button does
        VisibleRightAfterClose = Form1->Window()->isVisible();
    });
    Closer.start(5);
    test::RunWithDeadline("closing the main form");  // the closer closes it once both items run

    EXPECT_FALSE(VisibleRightAfterClose);
    EXPECT_EQ(AliveAtClose, 2) << "both items were still being worked on when the window closed";
    EXPECT_EQ(TCountedWork::Alive.load(), 2);
    delete Form1;  // the program's end: waits for the workers
    EXPECT_EQ(TCountedWork::Alive.load(), 0) << "the items finished before the window was gone";
}

// ------------------------------------------------------- end to end

TEST_F(Form1Test, EndToEndTenRealItemsEachShowStartingThenTheirResult) {
    const std::int32_t First = WorkIDCounter;
    Click(*Form1->Button3);
    Click(*Form1->Button1);
    EXPECT_EQ(Lines(), (QStringList{Ready, Running}));
    // Two seconds per item, one worker per processor.
    ASSERT_TRUE(PumpUntil([&] { return Form1->Velmora21->WorkFinished(); }, 120s));
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 2 + 20; }));

    const QStringList Shown = Lines();
    for (std::int32_t ID = First; ID < First + 10; ++ID) {
        SCOPED_TRACE(ID);
        EXPECT_EQ(Shown.count(StartingLine(ID)), 1);
        EXPECT_EQ(Shown.count(ResultLine(ID)), 1);
        EXPECT_LT(Shown.indexOf(StartingLine(ID)), Shown.indexOf(ResultLine(ID)));
    }
    Click(*Form1->Button2);
    EXPECT_EQ(Lines().last(), Stopped);
}

}  // namespace
}  // namespace velmora
