#include <velmora/asioevents/AsioPoolEvents.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <exception>
#include <set>
#include <utility>

#include <velmora/platform/CriticalSection.h>

namespace velmora {

// Owner is cleared by the adapter's destructor, on the owner's thread, where
// every handler runs.
struct TAsioPoolEvents::TState {
    TAsioPoolEvents* Owner = nullptr;
};

// A service in the execution context, so that the adapters learn when it is
// being destroyed: its shutdown() comes before the context destroys the
// handlers still queued, and after it the adapters post nothing.
class TAsioPoolEvents::TService : public boost::asio::execution_context::service {
public:
    using key_type = TService;
    static inline boost::asio::execution_context::id id;  // NOLINT: the name Asio looks for

    explicit TService(boost::asio::execution_context& Context) : service(Context) {}

    void Add(TAsioPoolEvents* Adapter) {
        TCriticalSectionGuard Guard(FLock);
        FAdapters.insert(Adapter);
    }
    void Remove(TAsioPoolEvents* Adapter) {
        TCriticalSectionGuard Guard(FLock);
        FAdapters.erase(Adapter);
    }

private:
    void shutdown() override {
        std::set<TAsioPoolEvents*> Gone;
        {
            TCriticalSectionGuard Guard(FLock);
            Gone.swap(FAdapters);
        }
        for (TAsioPoolEvents* Adapter : Gone) Adapter->LoopGone();
    }

    TCriticalSection FLock;
    std::set<TAsioPoolEvents*> FAdapters VELMORA_GUARDED_BY(FLock);
};

TAsioPoolEvents::TAsioPoolEvents(TVelmora2& Pool, boost::asio::any_io_executor Executor,
                                 std::chrono::nanoseconds FrameBudget)
    : TSliceAdapter(Pool, FrameBudget),
      FExecutor(std::move(Executor)),
      FState(std::make_shared<TState>()),
      FService(&boost::asio::use_service<TService>(
          boost::asio::query(FExecutor, boost::asio::execution::context))) {
    FState->Owner = this;
    FService->Add(this);
    FPump.Start();
}

TAsioPoolEvents::~TAsioPoolEvents() {
    FPump.DetachLoop();  // no post from here on (waits for one in progress)
    FState->Owner = nullptr;
    if (FService != nullptr) FService->Remove(this);
}

void TAsioPoolEvents::LoopGone() noexcept {
    FPump.DetachLoop();
    FService = nullptr;
}

bool TAsioPoolEvents::PostWake() noexcept {
    try {
        boost::asio::post(FExecutor, [Keep = FState] {
            TAsioPoolEvents* Owner = Keep->Owner;
            if (Owner == nullptr) return;
            // A callback of the slice that throws leaves run() too.
            if (std::exception_ptr Unreported = Owner->FPump.RunWake()) std::rethrow_exception(Unreported);
        });
        return true;
    } catch (...) {
        return false;  // out of memory: the pump retries
    }
}

bool TAsioPoolEvents::ArmContinuation() noexcept {
    if (FService == nullptr) return false;  // the context is going
    try {
        boost::asio::post(FExecutor, [Keep = FState] {
            TAsioPoolEvents* Owner = Keep->Owner;
            if (Owner == nullptr) return;
            if (std::exception_ptr Unreported = Owner->FPump.RunContinuation())
                std::rethrow_exception(Unreported);
        });
        return true;
    } catch (...) {
        return false;  // the pump posts a wake message instead
    }
}

}  // namespace velmora
