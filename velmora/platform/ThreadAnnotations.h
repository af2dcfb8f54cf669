// Clang thread-safety annotations.
//
// With clang and -Wthread-safety the compiler proves that every field marked
// VELMORA_GUARDED_BY(lock) is touched only while that lock is held, and that
// a function marked VELMORA_REQUIRES(lock) is only called with it held. Other
// compilers see empty macros.
#pragma once

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

#define VELMORA_CAPABILITY(name) VELMORA_THREAD_ANNOTATION(capability(name))
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
#define VELMORA_GUARDED_BY(lock) VELMORA_THREAD_ANNOTATION(guarded_by(lock))
#define VELMORA_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMORA_REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
