#include <velmora/glibevents/GLibPoolEvents.h>

#include <atomic>
#include <exception>
#include <new>
#include <string>

namespace velmora {
namespace {

// The last of a handler exception's ways out (see GLibPoolEvents.h). Never
// throws: an exception here has nowhere else to go.
void LogUnhandled(const std::exception_ptr& E) noexcept {
    if (!E) return;
    try {
        g_log("velmora.glibevents", G_LOG_LEVEL_CRITICAL, "A handler of the pool threw: %s",
              SliceExceptionText(E).c_str());
    } catch (...) {
        // Out of memory while logging: nothing else is left to report it.
    }
}

}  // namespace

// The adapter's GSource. Woken is raised by a worker (or the retry thread)
// under the pump's lock and lowered by the dispatch, on the owner's thread:
// an atomic. Owner is read and cleared on the owner's thread only.
struct TGLibPoolEvents::TSource {
    GSource Base;
    std::atomic<bool> Woken;
    TGLibPoolEvents* Owner;
};

gboolean TGLibPoolEvents::Prepare(GSource* Source, gint* Timeout) {
    *Timeout = -1;  // no timeout of its own: ready or not
    return Check(Source);
}

gboolean TGLibPoolEvents::Check(GSource* Source) {
    auto* Self = reinterpret_cast<TSource*>(Source);
    return static_cast<gboolean>(Self->Woken.load() || (Self->Owner != nullptr && Self->Owner->FArmed));
}

gboolean TGLibPoolEvents::Dispatch(GSource* Source, GSourceFunc, gpointer) {
    auto* Self = reinterpret_cast<TSource*>(Source);
    TGLibPoolEvents* Owner = Self->Owner;
    if (Owner == nullptr) return G_SOURCE_REMOVE;
    // Caught here: nothing may unwind through GLib's frames. Neither Self
    // nor Owner is touched after the slice, which may have destroyed the
    // adapter (GLib keeps the source itself alive until this returns).
    std::exception_ptr Unreported;
    try {
        if (Self->Woken.exchange(false)) {
            Unreported = Owner->FPump.RunWake();
        } else {
            Owner->FArmed = false;
            Unreported = Owner->FPump.RunContinuation();
        }
    } catch (...) {
        Unreported = std::current_exception();  // a callback of the slice threw
    }
    LogUnhandled(Unreported);
    return G_SOURCE_CONTINUE;
}

TGLibPoolEvents::TGLibPoolEvents(TVelmora2& Pool, GMainContext* Context, std::chrono::nanoseconds FrameBudget,
                                 int Priority)
    : TSliceAdapter(Pool, FrameBudget),
      FContext(g_main_context_ref(Context != nullptr ? Context : g_main_context_default())),
      FSource(nullptr) {
    static GSourceFuncs Funcs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};
    FSource = reinterpret_cast<TSource*>(g_source_new(&Funcs, sizeof(TSource)));
    new (&FSource->Woken) std::atomic<bool>(false);
    FSource->Owner = this;
    g_source_set_priority(&FSource->Base, Priority);
    g_source_set_can_recurse(&FSource->Base, TRUE);
    g_source_set_name(&FSource->Base, "velmora pool events");
    g_source_attach(&FSource->Base, FContext);
    FPump.Start();
}

TGLibPoolEvents::~TGLibPoolEvents() {
    // No post reaches the source from here on (waits for one in progress).
    FPump.DetachLoop();
    FSource->Owner = nullptr;
    g_source_destroy(&FSource->Base);
    g_source_unref(&FSource->Base);
    g_main_context_unref(FContext);
}

bool TGLibPoolEvents::PostWake() noexcept {
    FSource->Woken.store(true);       // first: the owner may be looking already
    g_main_context_wakeup(FContext);  // thread-safe; ends a poll in progress
    return true;
}

bool TGLibPoolEvents::ArmContinuation() noexcept {
    FArmed = true;
    return true;
}

void TGLibPoolEvents::DisarmContinuation() noexcept { FArmed = false; }

}  // namespace velmora
