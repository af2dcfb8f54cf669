#include <velmora/platform/Thread.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include <velmora/platform/Host.h>

namespace velmora {
namespace {

[[noreturn]] void ThrowPriorityRefused(TThreadPriority Priority, std::error_code Error) {
    throw std::system_error(Error, std::string("cannot set thread priority ") + ThreadPriorityName(Priority));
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
    std::error_code Error;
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
    if (!FName.empty()) host::NameCurrentThread(FName);
    {
        TCriticalSectionGuard Guard(FStateLock);
        FThreadId = host::CurrentThreadId();
        FPriorityError = host::ApplyThreadPriority(FThreadId, FPriority);
        FStartState = !FPriorityError ? TStartState::Running : TStartState::PriorityRefused;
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
        if (const std::error_code Error = host::ApplyThreadPriority(FThreadId, Value))
            ThrowPriorityRefused(Value, Error);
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
