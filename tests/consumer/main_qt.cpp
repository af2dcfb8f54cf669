// The window part from the installed package: a form that owns a pool and a
// timer; the timer drains the pool and ends the loop once all work is done.
// Run with QT_QPA_PLATFORM=offscreen where there is no display.
#include <velmora/pool/Velmora2.h>
#include <velmora/qt/Application.h>
#include <velmora/qt/Form.h>
#include <velmora/qt/Timer.h>

#include <cstdio>
#include <memory>

using namespace velmora;

class TMainForm : public TForm {
public:
    explicit TMainForm(TComponent* AOwner) : TForm(AOwner) {
        Pool = new TVelmora2(this);  // owned by the form
        Pool->SetThreadWorkerCallback(
            [](TVelmoraThread*, TObject*, TObject*&, TObject*& Results) { Results = new TObject; });
        Pool->SetThreadResultsCallback([this](TObject*, TObject*&) { ++Results; });
        for (int I = 0; I < 20; ++I) Pool->AddWork(std::make_unique<TObject>());
        Pool->Start();
        auto* Drain = new TTimer(this);
        Drain->SetInterval(10);
        Drain->SetOnTimer([this](TObject*) {
            Pool->CheckIncomingMessages();
            Pool->CheckIncomingResults();
            if (Pool->WorkFinished()) Application->Terminate();
        });
    }
    TVelmora2* Pool = nullptr;
    int Results = 0;
};

int main(int argc, char** argv) {
    TApplication App(argc, argv);
    TMainForm* MainForm = nullptr;
    Application->Initialize();
    Application->CreateForm(MainForm);
    Application->Run();
    std::printf("results through the window's timer: %d\n", MainForm->Results);
    return MainForm->Results == 20 ? 0 : 1;
}
