#include "demo/Unit1.h"

#include <utility>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

#include <velmora/platform/Thread.h>
#include <velmora/qt/Anchors.h>
#include <velmora/qt/EventDispatch.h>
#include <velmora/qt/MemoLines.h>
#include "ui_Unit1.h"

namespace velmora {

std::int32_t WorkIDCounter = 0;
TForm1* Form1 = nullptr;

namespace {

constexpr std::int32_t WorkItemsPerClick = 10;
constexpr std::int32_t WorkTimeToWait = 2000;  // milliseconds
constexpr std::int32_t DrainInterval = 33;     // milliseconds

QString Text(const std::u16string& Value) { return QString::fromStdU16String(Value); }

}  // namespace

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner), FUi(std::make_unique<Ui::TForm1>()) {
    // The controls: positions, sizes, captions, tab order and the text box's
    // settings come from Unit1.ui.
    FUi->setupUi(Window());
    SetColor(clBtnFace);
    SetFont(QStringLiteral("Tahoma"), -11);
    SetPosition(poOwnerFormCenter);
    Button1 = FUi->Button1;
    Button2 = FUi->Button2;
    Button3 = FUi->Button3;
    Memo1 = FUi->Memo1;
    SetAnchors(*Memo1, akLeft | akTop | akRight | akBottom);
    BindClick(*Button1, this, [this](TObject* Sender) { Button1Click(Sender); });
    BindClick(*Button2, this, [this](TObject* Sender) { Button2Click(Sender); });
    BindClick(*Button3, this, [this](TObject* Sender) { Button3Click(Sender); });

    // The pool, every property at its default. Created before the timer so
    // that the form destroys the timer first (newest first) and the pool,
    // which may block, last.
    Velmora21 = new TVelmora2(this);
    Velmora21->SetName("Velmora21");
    Velmora21->SetThreadWorkerCallback(
        [this](TVelmoraThread* Thread, TObject* Parameters, TObject*& Data, TObject*& Results) {
            Velmora21ThreadWorkerCallback(Thread, Parameters, Data, Results);
        });
    Velmora21->SetThreadResultsCallback(
        [this](TObject* Sender, TObject*& Results) { Velmora21ThreadResultsCallback(Sender, Results); });
    Velmora21->SetThreadMessage(
        [this](TObject* Sender, TObject*& MessageObject) { Velmora21ThreadMessage(Sender, MessageObject); });

    Timer1 = new TTimer(this);
    Timer1->SetName("Timer1");
    Timer1->SetInterval(DrainInterval);
    Timer1->SetOnTimer([this](TObject* Sender) { Timer1Timer(Sender); });
}

TForm1::~TForm1() {
    // Before this class's part is gone: the pool's workers may still be
    // running Velmora21ThreadWorkerCallback while the pool waits for them.
    DestroyForm();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::AddLine(const QString& Line) { MemoLinesAdd(*Memo1, Line); }

void TForm1::Button1Click(TObject*) {
    Velmora21->Start();
    AddLine(QStringLiteral("TVelmora running..."));
}

void TForm1::Button2Click(TObject*) {
    Velmora21->Stop();
    AddLine(QStringLiteral("TVelmora stoped."));
}

void TForm1::Button3Click(TObject*) {
    for (std::int32_t I = 0; I < WorkItemsPerClick; ++I) {
        auto Work = std::make_unique<TWork>();
        Work->ID = WorkIDCounter;
        Work->TimeToWait = WorkTimeToWait;
        Velmora21->AddWork(std::move(Work));  // the pool's now
        // Wraps past the largest 32-bit number instead of overflowing.
        WorkIDCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(WorkIDCounter) + 1U);
    }
}

void TForm1::Timer1Timer(TObject*) {
    Velmora21->CheckIncomingMessages();
    Velmora21->CheckIncomingResults();
}

void TForm1::Velmora21ThreadWorkerCallback(TVelmoraThread* Thread, TObject*, TObject*& Data,
                                           TObject*& Results) {
    // Runs on a worker, several at once: only the work item and new objects
    // are touched here, and the pool's queues through SendMessage.
    const auto& Work = dynamic_cast<const TWork&>(*Data);

    auto Starting = std::make_unique<TWorkMessage>();
    Starting->ID = Work.ID;
    Starting->Text = u"Starting.";
    Thread->SendMessage(std::move(Starting));  // the pool's now

    // Not cut short by Stop: a stopped pool waits for the whole sleep.
    TThread::Sleep(Work.TimeToWait);

    if (Thread->Terminated()) {
        auto Terminated = std::make_unique<TWorkMessage>();
        Terminated->ID = Work.ID;
        Terminated->Text = u"Terminated.";
        Thread->SendMessage(std::move(Terminated));
        return;
    }

    auto Result = std::make_unique<TWorkResult>();
    Result->ID = Work.ID;
    Result->Text = u"finished successfuly.";
    Results = Result.release();  // the pool's now
}

void TForm1::Velmora21ThreadMessage(TObject*, TObject*& MessageObject) {
    const auto& Message = dynamic_cast<const TWorkMessage&>(*MessageObject);
    AddLine(QStringLiteral("Thread message arrived from thread: ") + QString::number(Message.ID) +
            QStringLiteral(": ") + Text(Message.Text));
}

void TForm1::Velmora21ThreadResultsCallback(TObject*, TObject*& Results) {
    const auto* Result = dynamic_cast<const TWorkResult*>(Results);
    if (Result == nullptr) return;
    AddLine(QStringLiteral("Thread result arrived: ") + QString::number(Result->ID) + QStringLiteral(" ") +
            Text(Result->Text));
}

}  // namespace velmora
