#include <velmora/uvevents/UvPoolEvents.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace velmora {
namespace {

// The last of a handler exception's ways out (see UvPoolEvents.h).
void PrintUnhandled(const std::exception_ptr& E) noexcept {
    if (!E) return;
    try {
        std::fprintf(stderr, "velmora.uvevents: A handler of the pool threw: %s\n",
                     SliceExceptionText(E).c_str());
    } catch (...) {
        // Out of memory while reporting: nothing else is left to report it.
    }
}

}  // namespace

// The two handles, on the heap: libuv frees nothing, and a handle's memory
// must live until its close callback, which comes after the adapter has
// gone. Owner is read and cleared on the loop's (the owner's) thread only.
struct TUvPoolEvents::THandles {
    uv_async_t Wake;
    uv_idle_t Next;
    TUvPoolEvents* Owner = nullptr;
    int Open = 0;  // handles not yet closed
};

TUvPoolEvents::TUvPoolEvents(TVelmora2& Pool, uv_loop_t* Loop, std::chrono::nanoseconds FrameBudget)
    : TSliceAdapter(Pool, FrameBudget), FHandles(nullptr) {
    auto Handles = std::make_unique<THandles>();
    if (const int Error = uv_async_init(Loop, &Handles->Wake, &OnWake); Error != 0)
        throw std::system_error(-Error, std::generic_category(), "velmora: uv_async_init");
    Handles->Wake.data = Handles.get();
    ++Handles->Open;
    FHandles = Handles.release();  // closed, and so freed, from here on
    if (const int Error = uv_idle_init(Loop, &FHandles->Next); Error != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&FHandles->Wake), &OnClosed);
        throw std::system_error(-Error, std::generic_category(), "velmora: uv_idle_init");
    }
    FHandles->Next.data = FHandles;
    ++FHandles->Open;
    FHandles->Owner = this;
    FPump.Start();
}

TUvPoolEvents::~TUvPoolEvents() {
    // No uv_async_send from here on (waits for one in progress): a send on a
    // closing handle is not allowed.
    FPump.DetachLoop();
    FHandles->Owner = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&FHandles->Wake), &OnClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&FHandles->Next), &OnClosed);
}

void TUvPoolEvents::OnClosed(uv_handle_t* Handle) {
    auto* Handles = static_cast<THandles*>(Handle->data);
    if (--Handles->Open == 0) delete Handles;
}

bool TUvPoolEvents::PostWake() noexcept { return uv_async_send(&FHandles->Wake) == 0; }

bool TUvPoolEvents::ArmContinuation() noexcept { return uv_idle_start(&FHandles->Next, &OnNext) == 0; }

void TUvPoolEvents::DisarmContinuation() noexcept { uv_idle_stop(&FHandles->Next); }

// Both caught here: nothing may unwind through libuv's frames. The adapter
// is not touched after the slice, which may have destroyed it.
void TUvPoolEvents::OnWake(uv_async_t* Handle) {
    TUvPoolEvents* Owner = static_cast<THandles*>(Handle->data)->Owner;
    if (Owner == nullptr) return;
    std::exception_ptr Unreported;
    try {
        Unreported = Owner->FPump.RunWake();
    } catch (...) {
        Unreported = std::current_exception();  // a callback of the slice threw
    }
    PrintUnhandled(Unreported);
}

void TUvPoolEvents::OnNext(uv_idle_t* Handle) {
    uv_idle_stop(Handle);  // once: the slice arms it again if it wants
    TUvPoolEvents* Owner = static_cast<THandles*>(Handle->data)->Owner;
    if (Owner == nullptr) return;
    std::exception_ptr Unreported;
    try {
        Unreported = Owner->FPump.RunContinuation();
    } catch (...) {
        Unreported = std::current_exception();
    }
    PrintUnhandled(Unreported);
}

}  // namespace velmora
