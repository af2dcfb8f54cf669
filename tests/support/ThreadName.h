// The calling thread's name as the operating system shows it to debuggers
// and profilers, for tests that check what TThread::SetName and the pool's
// worker names reach. Linux keeps 15 characters of a name, Windows all.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velmora::test {

#ifdef _WIN32

// Empty where the system has no GetThreadDescription (before Windows 10
// 1607), which is looked up at run time as the library does with its twin.
inline std::optional<std::string> CurrentThreadName() {
    using TGetThreadDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
    if (Kernel == nullptr) return std::nullopt;
    const auto Get = reinterpret_cast<TGetThreadDescription>(
        reinterpret_cast<void (*)()>(GetProcAddress(Kernel, "GetThreadDescription")));
    if (Get == nullptr) return std::nullopt;
    PWSTR Wide = nullptr;
    if (FAILED(Get(GetCurrentThread(), &Wide)) || Wide == nullptr) return std::nullopt;
    std::string Name;
    const int Length = WideCharToMultiByte(CP_UTF8, 0, Wide, -1, nullptr, 0, nullptr, nullptr);
    if (Length > 1) {
        Name.resize(static_cast<std::size_t>(Length));
        WideCharToMultiByte(CP_UTF8, 0, Wide, -1, Name.data(), Length, nullptr, nullptr);
        Name.resize(static_cast<std::size_t>(Length - 1));  // less the terminating zero
    }
    LocalFree(Wide);
    return Name;
}

#else

inline std::optional<std::string> CurrentThreadName() {
    char Buffer[64] = {};
    if (pthread_getname_np(pthread_self(), Buffer, sizeof Buffer) != 0) return std::nullopt;
    return std::string(Buffer);
}

#endif

}  // namespace velmora::test
