#include <velmora/win32events/Win32PoolEvents.h>

#include <exception>
#include <string>
#include <system_error>

namespace velmora {
namespace {

// WParam of the registered message: what it stands for.
constexpr WPARAM WakeKind = 1;
constexpr WPARAM ContinuationKind = 2;
// The continuation's timer.
constexpr UINT_PTR ContinuationTimer = 1;

const wchar_t WindowClassName[] = L"velmora.win32events";

// The module this code is in (the program, or the DLL of a shared build),
// whose class the windows are.
HINSTANCE ThisModule() {
    HMODULE Module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &Module);
    return Module;
}

// The last of a handler exception's ways out (see Win32PoolEvents.h).
void ReportToDebugger(const std::exception_ptr& E) noexcept {
    if (!E) return;
    try {
        const std::string Text =
            "velmora.win32events: A handler of the pool threw: " + SliceExceptionText(E) + "\n";
        OutputDebugStringA(Text.c_str());
    } catch (...) {
        // Out of memory while reporting: nothing else is left to report it.
    }
}

}  // namespace

UINT TWin32PoolEvents::WakeMessage() {
    static const UINT Message = RegisterWindowMessageW(L"velmora.win32events");
    return Message;
}

TWin32PoolEvents::TWin32PoolEvents(TVelmora2& Pool, std::chrono::nanoseconds FrameBudget)
    : TSliceAdapter(Pool, FrameBudget) {
    if (WakeMessage() == 0)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "velmora: RegisterWindowMessage");
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof(Class);
    Class.lpfnWndProc = &WindowProc;
    Class.hInstance = ThisModule();
    Class.lpszClassName = WindowClassName;
    // Registered by the first adapter of the process; later ones find it.
    if (RegisterClassExW(&Class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "velmora: RegisterClassEx");
    FWindow =
        CreateWindowExW(0, WindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    if (FWindow == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "velmora: CreateWindowEx");
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    FPump.Start();
}

TWin32PoolEvents::~TWin32PoolEvents() {
    FPump.DetachLoop();  // no post from here on (waits for one in progress)
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    // Its timer and the messages posted to it go with it.
    DestroyWindow(FWindow);
}

bool TWin32PoolEvents::PostWake() noexcept {
    return PostMessageW(FWindow, WakeMessage(), WakeKind, 0) != FALSE;
}

bool TWin32PoolEvents::ArmContinuation() noexcept {
    FTimerSet = SetTimer(FWindow, ContinuationTimer, USER_TIMER_MINIMUM, nullptr) != 0;
    return FTimerSet;
}

void TWin32PoolEvents::DisarmContinuation() noexcept {
    if (FTimerSet) KillTimer(FWindow, ContinuationTimer);
    FTimerSet = false;
}

void TWin32PoolEvents::ContinuationKept() noexcept {
    // Nothing else pending: the next slice at once, as a posted message (a
    // posted message goes before input, painting and timers, so only then).
    if (HIWORD(GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER | QS_HOTKEY)) != 0) return;
    if (PostMessageW(FWindow, WakeMessage(), ContinuationKind, 0) == FALSE) return;  // the timer stays
    DisarmContinuation();
}

LRESULT CALLBACK TWin32PoolEvents::WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    const bool Wake = Message == WakeMessage() && WParam == WakeKind;
    const bool Continuation = (Message == WakeMessage() && WParam == ContinuationKind) ||
                              (Message == WM_TIMER && WParam == ContinuationTimer);
    if (!Wake && !Continuation) return DefWindowProcW(Window, Message, WParam, LParam);
    auto* Self = reinterpret_cast<TWin32PoolEvents*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (Self == nullptr) return 0;
    if (Message == WM_TIMER) {
        // A window timer repeats: this one is for one slice.
        KillTimer(Window, ContinuationTimer);
        Self->FTimerSet = false;
    }
    // Caught here: nothing may unwind through the window procedure. Self is
    // not touched after the slice, which may have destroyed it.
    std::exception_ptr Unreported;
    try {
        Unreported = Wake ? Self->FPump.RunWake() : Self->FPump.RunContinuation();
    } catch (...) {
        Unreported = std::current_exception();  // a callback of the slice threw
    }
    ReportToDebugger(Unreported);
    return 0;
}

}  // namespace velmora
