// Threads on Windows: priorities as thread priority levels, the thread id of
// GetCurrentThreadId, names through SetThreadDescription (see Thread.h).
#include <velmora/platform/Host.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velmora::host {
namespace {

std::error_code LastError() noexcept {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Windows' levels are relative to the process's priority class already, as
// the nice values are to the process's nice value on Linux.
int LevelFor(TThreadPriority Priority) noexcept {
    static constexpr int Level[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                    THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                    THREAD_PRIORITY_TIME_CRITICAL};
    return Level[Priority];
}

// SetThreadDescription came with Windows 10 1607, and mingw-w64's import
// libraries may lack it: looked up once, at the first name. Null where the
// system has none.
using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

TSetThreadDescription FindSetThreadDescription() noexcept {
    const HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
    if (Kernel == nullptr) return nullptr;
    // Through void(*)(), the one function type a cast may pass through
    // without a warning.
    const auto Found = reinterpret_cast<void (*)()>(GetProcAddress(Kernel, "SetThreadDescription"));
    return reinterpret_cast<TSetThreadDescription>(Found);
}

}  // namespace

std::int64_t CurrentThreadId() noexcept { return static_cast<std::int64_t>(GetCurrentThreadId()); }

std::error_code ApplyThreadPriority(std::int64_t ThreadId, TThreadPriority Priority) noexcept {
    // By id rather than by GetCurrentThread(): SetPriority runs on the
    // owner's thread, and the pseudo handle would name the owner.
    const HANDLE Thread =
        OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(ThreadId));
    if (Thread == nullptr) return LastError();
    const bool Set = SetThreadPriority(Thread, LevelFor(Priority)) != 0;
    const std::error_code Error = Set ? std::error_code() : LastError();
    CloseHandle(Thread);
    return Error;
}

void NameCurrentThread(const std::string& Name) noexcept {
    static const TSetThreadDescription SetDescription = FindSetThreadDescription();
    if (SetDescription == nullptr || Name.empty()) return;
    // The name is UTF-8; Windows takes UTF-16.
    const int Size = static_cast<int>(Name.size());
    const int Length = MultiByteToWideChar(CP_UTF8, 0, Name.data(), Size, nullptr, 0);
    if (Length <= 0) return;
    std::wstring Wide(static_cast<std::size_t>(Length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, Name.data(), Size, Wide.data(), Length) != Length) return;
    SetDescription(GetCurrentThread(), Wide.c_str());
}

}  // namespace velmora::host
