// The demonstration program: one window, Form1, that drives a worker pool.
#include <velmora/qt/Application.h>
#include "demo/Unit1.h"

int main(int argc, char* argv[]) {
    using namespace velmora;

    // Qt's application is built from the command line (the program itself
    // takes no options); the processor count was read at program start.
    TApplication App(argc, argv);
    Application->Initialize();
    // On Linux every top-level window has its own taskbar entry; this keeps
    // the program's intent on record (see TApplication::MainFormOnTaskBar).
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(Form1);
    const int ExitCode = Application->Run();
    return ExitCode;
    // App goes here: Form1 hides its window, destroys its controls and
    // timer, and last the pool, which waits for the items its workers are
    // busy with; only then does the program end.
}
