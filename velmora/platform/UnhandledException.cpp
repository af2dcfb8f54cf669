#include <velmora/platform/UnhandledException.h>

#include <thread>
#include <utility>

#include <velmora/platform/CriticalSection.h>

namespace velmora {
namespace {

struct TInstalledReporter {
    TCriticalSection Lock;
    TUnhandledExceptionReporter Reporter VELMORA_GUARDED_BY(Lock);
    std::thread::id Thread VELMORA_GUARDED_BY(Lock);  // the thread that installed Reporter
};

// Built on first use, so it is there for reports made while static objects
// are constructed or destroyed.
TInstalledReporter& Installed() {
    static TInstalledReporter Instance;
    return Instance;
}

}  // namespace

void SetUnhandledExceptionReporter(TUnhandledExceptionReporter Reporter) {
    TInstalledReporter& Slot = Installed();
    TUnhandledExceptionReporter Previous;  // destroyed after the lock is released
    TCriticalSectionGuard Guard(Slot.Lock);
    Previous = std::exchange(Slot.Reporter, std::move(Reporter));
    Slot.Thread = Slot.Reporter ? std::this_thread::get_id() : std::thread::id();
}

bool ReportUnhandledException(TObject* Sender, const std::exception_ptr& E) noexcept {
    try {
        TUnhandledExceptionReporter Reporter;
        {
            TInstalledReporter& Slot = Installed();
            TCriticalSectionGuard Guard(Slot.Lock);
            if (!Slot.Reporter || Slot.Thread != std::this_thread::get_id()) return false;
            // A copy, called with the lock released: the reporter may report
            // again, or be replaced, while it runs.
            Reporter = Slot.Reporter;
        }
        Reporter(Sender, E);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace velmora
