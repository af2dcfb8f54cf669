// The operating system's side of the platform layer: the few calls that
// Thread.cpp and ProcessorCount.cpp need from the host, written once per
// system (Thread_posix.cpp and ProcessorCount_posix.cpp for Linux,
// Thread_windows.cpp and ProcessorCount_windows.cpp for Windows);
// velmora/platform/CMakeLists.txt compiles the pair for the target system.
// Internal to the library: its users include Thread.h and ProcessorCount.h,
// which say what differs between the systems.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <velmora/platform/Thread.h>

namespace velmora::host {

// The system's id of the calling thread (Linux: the kernel's thread id;
// Windows: GetCurrentThreadId).
std::int64_t CurrentThreadId() noexcept;

// Puts Priority in force for the running thread ThreadId, following the
// mapping and the refusal rules in Thread.h; an empty error_code when it is
// in force, the system's error otherwise.
std::error_code ApplyThreadPriority(std::int64_t ThreadId, TThreadPriority Priority) noexcept;

// Best effort: names the calling thread for debuggers and profilers; a name
// the system will not take leaves the thread unnamed.
void NameCurrentThread(const std::string& Name) noexcept;

// The logical processors this process may run on, as read now; at least 1.
std::int32_t ProcessorCount() noexcept;

}  // namespace velmora::host
