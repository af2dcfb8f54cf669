// A thread object: an operating-system thread that runs the object's Execute.
//
// Life: a derived class constructs its base part, sets up its own fields and
// the priority, and calls Start() as the last step of its constructor, so the
// new thread never sees a half-built object. The new thread first puts its
// priority in force; if the host refuses the level, Start() throws and
// Execute never runs. Otherwise the thread runs Execute() unless Terminate()
// has already been called by then, and ends when Execute returns. An
// exception that escapes Execute is dropped.
//
// Ownership: whoever created the object destroys it, after WaitFor(), unless
// FreeOnTerminate was set before Start(); then the thread deletes the object
// itself when Execute has returned, and nobody else may touch it after Start().
//
// Destruction: a class that derives from TThread calls TerminateAndWait() in
// its own destructor, so that Execute has returned before the derived fields
// are destroyed. ~TThread does the same as a last resort. Destructors never
// throw.
//
// Thread safety: Terminate() and Terminated() are thread-safe (an atomic
// flag). WaitFor() and SetPriority() are for the owner's thread.
//
// Priorities on Linux, each relative to the nice value the process had at
// start (clamped to the kernel's range -20..19):
//   tpIdle         -> SCHED_IDLE policy (runs only when a core is otherwise idle)
//   tpLowest       -> nice +10
//   tpLower        -> nice +5
//   tpNormal       -> nice  0
//   tpHigher       -> nice -5
//   tpHighest      -> nice -10
//   tpTimeCritical -> nice -20
// Raising a thread above the process's level needs CAP_SYS_NICE or a high
// enough RLIMIT_NICE; without them the host refuses and the refusal is a
// std::system_error whose message names the level. A new thread starts at
// the level of the thread that started it: when that thread runs lower than
// the process did at start (it called nice(), say), a level at or below the
// process's own (tpNormal and lower) that the host refuses to raise the new
// thread to is not an error: the thread keeps its starter's level, since
// that is no raise above what the process already had.
//
// Priorities on Windows, thread priority levels (SetThreadPriority), which
// Windows takes relative to the process's priority class as it stands when
// the level is set (not as it was at start):
//   tpIdle         -> THREAD_PRIORITY_IDLE
//   tpLowest       -> THREAD_PRIORITY_LOWEST
//   tpLower        -> THREAD_PRIORITY_BELOW_NORMAL
//   tpNormal       -> THREAD_PRIORITY_NORMAL
//   tpHigher       -> THREAD_PRIORITY_ABOVE_NORMAL
//   tpHighest      -> THREAD_PRIORITY_HIGHEST
//   tpTimeCritical -> THREAD_PRIORITY_TIME_CRITICAL
// tpLowest..tpHighest are steps of -2..+2 from the class's base; tpIdle and
// tpTimeCritical are no steps: they put the thread at the bottom (1) and the
// top (15) of the range below the realtime class whatever its class (16 and
// 31 in the realtime class), as SCHED_IDLE and nice -20 are Linux's
// extremes. Windows asks no privilege for any of them, so it refuses none: the
// refusal rules above are Linux's only. A new thread starts at
// THREAD_PRIORITY_NORMAL whatever its starter runs at, and is then set to
// its level. A std::system_error (the system's error code, naming the level)
// still reports a call the system fails.
//
// Names: Linux keeps the first 15 characters; Windows keeps the whole name,
// on Windows 10 1607 and later (SetThreadDescription, looked up at run time;
// on older systems threads stay unnamed). The thread's id, by which the owner
// sets the priority of a running thread, is the kernel's thread id on Linux
// and GetCurrentThreadId on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <velmora/platform/CriticalSection.h>

namespace velmora {

enum TThreadPriority : std::uint8_t {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical
};

// "tpIdle", "tpLowest", ...: for messages.
const char* ThreadPriorityName(TThreadPriority Priority) noexcept;

class TThread {
public:
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Sets the stop flag; does not interrupt the thread. Thread-safe.
    void Terminate() noexcept { FTerminated.store(true, std::memory_order_release); }
    // True once Terminate() has been called; never cleared. Thread-safe.
    bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }

    // Blocks until Execute has returned (at once when it already has, or when
    // the thread never started). Throws std::logic_error when called from the
    // thread itself, which would wait forever.
    void WaitFor();

    TThreadPriority Priority() const noexcept;
    // Before Start(): remembered and put in force by the new thread. While the
    // thread runs: put in force at once. Throws std::system_error when the
    // host refuses the level.
    void SetPriority(TThreadPriority Value);

    // The operating-system thread's name, for debuggers and profilers (top -H
    // and /proc on Linux). Set before Start(); Linux keeps the first 15
    // characters, Windows the whole name.
    const std::string& Name() const noexcept { return FName; }
    void SetName(std::string Value) { FName = std::move(Value); }

    bool FreeOnTerminate() const noexcept { return FFreeOnTerminate; }
    // Set before Start(), or later by the thread itself (the thread reads it
    // when Execute has returned).
    void SetFreeOnTerminate(bool Value) noexcept { FFreeOnTerminate = Value; }

    // Blocks the calling thread for the given number of milliseconds.
    static void Sleep(std::int32_t Milliseconds);

protected:
    TThread() = default;

    // Creates the operating-system thread; the last step of the most-derived
    // constructor. Returns once the new thread has put its priority in force;
    // throws std::system_error (and leaves no thread behind) when it could not
    // be created or the host refused the priority.
    void Start();

    // The thread body.
    virtual void Execute() = 0;

    // Terminate() and WaitFor(), never throwing; for destructors.
    void TerminateAndWait() noexcept;

private:
    enum class TStartState : std::uint8_t { Starting, PriorityRefused, Running };

    void ThreadProc();

    std::atomic<bool> FTerminated{false};
    std::string FName;              // written before Start() only
    bool FFreeOnTerminate = false;  // read by the thread when Execute returns
    std::thread FThread;            // the owner's handle; joined by WaitFor()

    // The start hand-shake and the thread's identity for SetPriority while it
    // runs; FStateChanged signals every change of these fields.
    mutable TCriticalSection FStateLock;
    TConditionVariable FStateChanged;
    TStartState FStartState VELMORA_GUARDED_BY(FStateLock) = TStartState::Starting;
    // Written by SetPriority, put in force by the new thread at its start.
    TThreadPriority FPriority VELMORA_GUARDED_BY(FStateLock) = tpNormal;
    std::error_code FPriorityError VELMORA_GUARDED_BY(FStateLock);  // why the priority was refused
    // The owner has stored FThread; the thread may go on.
    bool FReleased VELMORA_GUARDED_BY(FStateLock) = false;
    bool FFinished VELMORA_GUARDED_BY(FStateLock) = false;      // Execute has returned; FThreadId is stale
    std::int64_t FThreadId VELMORA_GUARDED_BY(FStateLock) = 0;  // the system's id of the running thread
};

}  // namespace velmora
