#include <velmora/platform/Thread.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace velmora {
namespace {

int ReadProcessNice() noexcept {
    errno = 0;
    const int Nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? Nice : 0;
}

// The level every priority is relative to, read at program start.
const int ProcessNiceAtStart = ReadProcessNice();

int NiceFor(TThreadPriority Priority) noexcept {
    static constexpr int Delta[] = {0, 10, 5, 0, -5, -10, -20};
    return std::clamp(ProcessNiceAtStart + Delta[Priority], -20, 19);
}

long CurrentThreadId() noexcept { return static_cast<long>(syscall(SYS_gettid)); }

bool IsRefusal(int Error) noexcept { return Error == EPERM || Error == EACCES; }

// Puts Priority in force for the thread ThreadId; returns 0 or an errno. A
// level at or below the process's own is never refused: when the host will
// not raise the thread to it, the thread keeps the lower level it inherited
// from its starter (see Thread.h).
int ApplyPriority(long ThreadId, TThreadPriority Priority) noexcept {
    const auto Tid = static_cast<pid_t>(ThreadId);
    const bool NoRaise = Priority <= tpNormal;
    sched_param Param{};
    const int Policy = sched_getscheduler(Tid);
    if (Priority == tpIdle) {
        if (Policy == SCHED_IDLE) return 0;
        return sched_setscheduler(Tid, SCHED_IDLE, &Param) == 0 ? 0 : errno;
    }
    if (Policy == SCHED_IDLE && sched_setscheduler(Tid, SCHED_OTHER, &Param) != 0) {
        const int Error = errno;
        return NoRaise && IsRefusal(Error) ? 0 : Error;
    }
    const int Nice = NiceFor(Priority);
    errno = 0;
    const int Current = getpriority(PRIO_PROCESS, static_cast<id_t>(Tid));
    const bool CurrentKnown = errno == 0;
    if (CurrentKnown && Current == Nice) return 0;  // spares the call that may need privilege
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), Nice) == 0) return 0;
    const int Error = errno;
    const bool WasARaise = CurrentKnown && Nice < Current;
    return NoRaise && WasARaise && IsRefusal(Error) ? 0 : Error;
}

[[noreturn]] void ThrowPriorityRefused(TThreadPriority Priority, int Error) {
    throw std::system_error(Error, std::generic_category(),
                            std::string("cannot set thread priority ") + ThreadPriorityName(Priority));
}

}  // namespace

const char* ThreadPriorityName(TThreadPriority Priority) noexcept {
    static constexpr const char* Names[] = {"tpIdle",   "tpLowest",  "tpLower",       "tpNormal",
                                            "tpHigher", "tpHighest", "tpTimeCritical"};
    return Priority <= tpTimeCritical ? Names[Priority] : "(invalid priority)";
}

TThread::~TThread() { TerminateAndWait(); }

void TThread::Start() {
    FThread = std::thread(&TThread::ThreadProc, this);

    bool Refused = false;
    int Error = 0;
    TThreadPriority Asked = tpNormal;
    {
        TCriticalSectionGuard Guard(FStateLock);
        while (FStartState == TStartState::Starting) FStateChanged.Wait(FStateLock);
        Refused = FStartState == TStartState::PriorityRefused;
        Error = FPriorityError;
        Asked = FPriority;
        // The thread may go on only now that FThread is stored: with
        // FreeOnTerminate it detaches FThread itself at the end. Notify under
        // the lock: once it is released, a running thread with
        // FreeOnTerminate may delete this object at any moment.
        FReleased = true;
        FStateChanged.NotifyAll();
    }
    // From here on, touch this object only if its thread never ran.
    if (Refused) {
        FThread.join();
        ThrowPriorityRefused(Asked, Error);
    }
}

void TThread::ThreadProc() {
    // Best effort: a name that cannot be set leaves the thread unnamed.
    if (!FName.empty()) pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
    {
        TCriticalSectionGuard Guard(FStateLock);
        FThreadId = CurrentThreadId();
        FPriorityError = ApplyPriority(FThreadId, FPriority);
        FStartState = FPriorityError == 0 ? TStartState::Running : TStartState::PriorityRefused;
        FStateChanged.NotifyAll();
        while (!FReleased) FStateChanged.Wait(FStateLock);
        if (FStartState == TStartState::PriorityRefused) return;
    }

    if (!Terminated()) {
        try {
            Execute();
        } catch (...) {
            // A thread has nobody to report to; the body owns its errors.
        }
    }

    {
        TCriticalSectionGuard Guard(FStateLock);
        FFinished = true;
    }
    if (FFreeOnTerminate) {
        FThread.detach();
        delete this;
    }
}

void TThread::WaitFor() {
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id())
        throw std::logic_error("TThread::WaitFor called from the thread itself would wait forever");
    FThread.join();
}

TThreadPriority TThread::Priority() const noexcept {
    TCriticalSectionGuard Guard(FStateLock);
    return FPriority;
}

void TThread::SetPriority(TThreadPriority Value) {
    if (Value > tpTimeCritical) throw std::out_of_range("TThread::SetPriority: no such priority");
    TCriticalSectionGuard Guard(FStateLock);
    const bool Running = FStartState == TStartState::Running && !FFinished;
    if (Running) {
        if (const int Error = ApplyPriority(FThreadId, Value); Error != 0) ThrowPriorityRefused(Value, Error);
    }
    FPriority = Value;
}

void TThread::Sleep(std::int32_t Milliseconds) {
    if (Milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void TThread::TerminateAndWait() noexcept {
    Terminate();
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own Execute: nothing to wait for, and the
        // handle must not be left joinable.
        FThread.detach();
        return;
    }
    FThread.join();
}

}  // namespace velmora
