// A Win32 window on the pool's Win32 adapter: "Start" squares 400 numbers on
// the workers (each takes a couple of milliseconds, as if it were real
// work), a progress bar moves once per slice, "Cancel" cancels the batch,
// and the status line says how it ended. Typed tasks in a work group; no
// timer polls the pool, and nothing of a cancelled batch arrives after the
// cancel.
//
//   velmora_win32_example.exe               # a window
//   velmora_win32_example.exe --auto-quit   # presses Start, Cancel part-way,
//                                           # Start again, checks and exits
//
// --auto-quit checks that every continuation ran on the GUI thread, inside a
// slice, once; that nothing of the cancelled batch arrived after the cancel;
// and that the second batch's sum is right. scripts/test windows runs it
// under Wine.
#include <velmora/tasks/Task.h>
#include <velmora/win32events/Win32PoolEvents.h>

#include <commctrl.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace velmora;

namespace {

constexpr long Items = 400;
constexpr int StartId = 1;
constexpr int CancelId = 2;

struct TWindow {
    TVelmora2 Pool;
    TWin32PoolEvents Events{Pool};
    std::unique_ptr<TWorkGroup> Batch;
    HWND Bar = nullptr;
    HWND Status = nullptr;
    long Sum = 0;
    long Arrived = 0;
    bool Cancelled = false;
    long ArrivedAfterCancel = 0;
    long WrongThread = 0;
    long Finished = 0;
    const std::thread::id GuiThread = std::this_thread::get_id();

    void Start() {
        Batch.reset();
        Batch = std::make_unique<TWorkGroup>(Pool);
        Sum = Arrived = 0;
        Cancelled = false;
        Batch->SetOnProgress([this](TWorkGroup&, const TGroupCounts& Counts) {
            SendMessageW(Bar, PBM_SETPOS, static_cast<WPARAM>(Counts.Done), 0);
        });
        Batch->SetOnFinished([this](TWorkGroup& Group) {
            ++Finished;
            const std::string Text = Group.Cancelled() ? "Cancelled after " + std::to_string(Arrived) +
                                                             " of " + std::to_string(Items)
                                                       : "Done: the sum of squares is " + std::to_string(Sum);
            SetWindowTextA(Status, Text.c_str());
        });
        for (long N = 1; N <= Items; ++N) {
            Submit(
                *Batch,
                [N](TTaskContext& Task) {
                    if (!Task.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return N * N;
                },
                [this](TOutcome<long> Square) {  // on the GUI thread, inside a slice
                    if (std::this_thread::get_id() != GuiThread || !Events.Delivering()) ++WrongThread;
                    if (Square.Cancelled()) return;
                    if (Cancelled) ++ArrivedAfterCancel;
                    ++Arrived;
                    Sum += Square.Get();
                });
        }
        SetWindowTextA(Status, "Working...");
    }

    void Cancel() {
        if (!Batch || Batch->Finished()) return;
        Cancelled = true;
        Batch->Cancel();
    }
};

TWindow* App = nullptr;

LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_COMMAND && App != nullptr) {
        if (LOWORD(WParam) == StartId) App->Start();
        if (LOWORD(WParam) == CancelId) App->Cancel();
        return 0;
    }
    if (Message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

// Runs the message loop until Done, for at most Seconds; false on WM_QUIT
// or when the time is up.
bool RunUntil(const std::function<bool()>& Done, int Seconds) {
    const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > GiveUp) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG Message;
        while (!Done() && PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
            if (Message.message == WM_QUIT) return false;
            TranslateMessage(&Message);
            DispatchMessageW(&Message);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool AutoQuit = argc > 1 && std::strcmp(argv[1], "--auto-quit") == 0;
    INITCOMMONCONTROLSEX Controls{sizeof(Controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&Controls);
    TWindow Window;
    App = &Window;
    Window.Pool.Start();

    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    WNDCLASSW Class{};
    Class.lpfnWndProc = &WindowProc;
    Class.hInstance = Instance;
    Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    Class.lpszClassName = L"velmora.example";
    RegisterClassW(&Class);
    HWND Top = CreateWindowW(L"velmora.example", L"Velmora2 on Win32", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                             CW_USEDEFAULT, 380, 160, nullptr, nullptr, Instance, nullptr);
    HWND StartButton = CreateWindowW(L"BUTTON", L"Start", WS_CHILD | WS_VISIBLE, 10, 10, 80, 26, Top,
                                     reinterpret_cast<HMENU>(StartId), Instance, nullptr);
    HWND CancelButton = CreateWindowW(L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE, 100, 10, 80, 26, Top,
                                      reinterpret_cast<HMENU>(CancelId), Instance, nullptr);
    Window.Bar = CreateWindowW(PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 46, 340, 20, Top, nullptr,
                               Instance, nullptr);
    SendMessageW(Window.Bar, PBM_SETRANGE32, 0, Items);
    Window.Status = CreateWindowW(L"STATIC", L"Press Start", WS_CHILD | WS_VISIBLE, 10, 76, 340, 20, Top,
                                  nullptr, Instance, nullptr);
    ShowWindow(Top, AutoQuit ? SW_SHOWNOACTIVATE : SW_SHOW);

    if (!AutoQuit) {
        MSG Message;
        while (GetMessageW(&Message, nullptr, 0, 0) > 0) {
            TranslateMessage(&Message);
            DispatchMessageW(&Message);
        }
        Window.Pool.Stop();
        return 0;
    }

    // Start, Cancel once a quarter has arrived, Start again and let it end:
    // the buttons pressed as a user would, through their messages.
    SendMessageW(StartButton, BM_CLICK, 0, 0);
    bool Right = RunUntil([&] { return Window.Arrived >= Items / 4; }, 60);
    SendMessageW(CancelButton, BM_CLICK, 0, 0);
    Right = Right && RunUntil([&] { return Window.Finished == 1; }, 60);
    const long ArrivedInFirst = Window.Arrived;
    SendMessageW(StartButton, BM_CLICK, 0, 0);
    Right = Right && RunUntil([&] { return Window.Finished == 2; }, 60);
    std::printf("first batch: %ld of %ld arrived before the cancel, %ld after it\n", ArrivedInFirst, Items,
                Window.ArrivedAfterCancel);
    std::printf(
        "second batch: %ld arrived, sum of squares %ld; continuations off the GUI thread or a slice: %ld\n",
        Window.Arrived, Window.Sum, Window.WrongThread);
    Right = Right && ArrivedInFirst < Items && Window.ArrivedAfterCancel == 0 && Window.Arrived == Items &&
            Window.Sum == Items * (Items + 1) * (2 * Items + 1) / 6 && Window.WrongThread == 0;
    App = nullptr;
    DestroyWindow(Top);
    Window.Pool.Stop();
    return Right ? 0 : 1;
}
