// Unit1: the demonstration window, Form1, and the objects its work items,
// messages and results are made of.
//
// The window owns one worker pool, Velmora21. "Add 10 work" queues ten work
// items numbered on from WorkIDCounter; "Start" and "Stop" start and stop the
// pool's workers; a 33 ms timer drains the pool's messages and results into
// one line each in the text box Memo1.
//
// Threads: everything runs on the GUI thread except
// Velmora21ThreadWorkerCallback, which the pool's workers run, several at a
// time. It touches nothing of the window: it reads its work item, makes new
// objects and hands them to the pool.
//
// Ownership: a work item is the pool's from AddWork on and is freed by the
// worker after the callback; messages and results are the pool's while
// queued and are freed by the drains after the handlers (every AutoFree flag
// of the pool is on; no handler keeps an object).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <velmora/platform/Object.h>
#include <velmora/pool/Velmora2.h>
#include <velmora/qt/Form.h>
#include <velmora/qt/Timer.h>

class QPlainTextEdit;
class QPushButton;
class QString;

namespace Ui {
class TForm1;
}

namespace velmora {

// A work item: sleep TimeToWait milliseconds.
class TWork : public TObject {
public:
    std::int32_t ID = 0;
    std::int32_t TimeToWait = 0;  // milliseconds
};

// A message from a worker about work item ID.
class TWorkMessage : public TObject {
public:
    std::int32_t ID = 0;
    std::u16string Text;
};

// The result of work item ID.
class TWorkResult : public TObject {
public:
    std::int32_t ID = 0;
    std::u16string Text;
};

// The number of the next work item: 0 at program start, raised by one for
// each work item made, never reset. GUI thread only.
extern std::int32_t WorkIDCounter;

class TForm1 : public TForm {
public:
    // Builds the window from its description: the controls, then the pool
    // with its three bindings, then the timer, which starts ticking.
    explicit TForm1(TComponent* AOwner);

    // Hides the window, destroys the controls and the timer, and last the
    // pool, which waits for the items its workers are busy with. Clears
    // Form1 when it points here.
    ~TForm1() override;

    // The components, as the description names them; owned by the form.
    QPushButton* Button1 = nullptr;  // "Start"
    QPushButton* Button2 = nullptr;  // "Stop"
    QPushButton* Button3 = nullptr;  // "Add 10 work"
    QPlainTextEdit* Memo1 = nullptr;
    TVelmora2* Velmora21 = nullptr;
    TTimer* Timer1 = nullptr;

    // Handlers bound by the description. Each runs on the GUI thread except
    // the worker callback; exceptions pass to the event dispatch.
    void Button1Click(TObject* Sender);  // starts the pool
    void Button2Click(TObject* Sender);  // stops the pool; blocks until the workers' items are done
    void Button3Click(TObject* Sender);  // queues ten work items
    void Timer1Timer(TObject* Sender);   // drains messages, then results
    // On a worker: reports "Starting.", sleeps, then leaves a result, or
    // reports "Terminated." when the pool was stopped meanwhile.
    void Velmora21ThreadWorkerCallback(TVelmoraThread* Thread, TObject* Parameters, TObject*& Data,
                                       TObject*& Results);
    // The message object must be a TWorkMessage (std::bad_cast otherwise).
    void Velmora21ThreadMessage(TObject* Sender, TObject*& MessageObject);
    // Objects other than TWorkResult are ignored.
    void Velmora21ThreadResultsCallback(TObject* Sender, TObject*& Results);

private:
    void AddLine(const QString& Line);

    std::unique_ptr<Ui::TForm1> FUi;
};

// The program's window, set by Application->CreateForm.
extern TForm1* Form1;

}  // namespace velmora
