// Threads on Linux: priorities as nice values and SCHED_IDLE, the kernel's
// thread id, names through pthread_setname_np (see Thread.h).
#include <velmora/platform/Host.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::host {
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

bool IsRefusal(int Error) noexcept { return Error == EPERM || Error == EACCES; }

// Returns 0 or an errno. A level at or below the process's own is never
// refused: when the host will not raise the thread to it, the thread keeps
// the lower level it inherited from its starter (see Thread.h).
int ApplyNice(pid_t Tid, TThreadPriority Priority) noexcept {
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

}  // namespace

std::int64_t CurrentThreadId() noexcept { return static_cast<std::int64_t>(syscall(SYS_gettid)); }

std::error_code ApplyThreadPriority(std::int64_t ThreadId, TThreadPriority Priority) noexcept {
    const int Error = ApplyNice(static_cast<pid_t>(ThreadId), Priority);
    return Error == 0 ? std::error_code() : std::error_code(Error, std::generic_category());
}

void NameCurrentThread(const std::string& Name) noexcept {
    // Linux keeps 15 characters; a longer name would be refused whole.
    pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
}

}  // namespace velmora::host
