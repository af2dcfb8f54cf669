// SpinPause(): one step of a short busy wait, telling the processor that the
// thread is spinning (fewer pipeline flushes when the awaited write comes,
// and the core's other hardware thread gets more of it).
//
// Unlike std::this_thread::yield() it never enters the scheduler: on a
// machine with more runnable threads than cores, a yield may hand the core
// away for a whole time slice, which stretches a wait of microseconds into
// milliseconds.
#pragma once

#include <thread>

namespace velmora {

inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    std::this_thread::yield();  // no pause instruction known here
#endif
}

}  // namespace velmora
