// TSlicePump: what every event-loop adapter of the pool shares (GLib, Win32,
// Boost.Asio, libuv: velmora/glibevents, win32events, asioevents, uvevents).
// It stands on the pool's public API alone (the wake-up callback, the bounded
// drains, HandedOutSoFar, WorkFinished) and knows no loop library: each
// adapter derives from TSliceLoop, gives the pump its loop's primitives (post
// a wake message, arm a continuation), and calls the pump when they come.
//
// The protocol is the Qt adapter's (velmora/qtevents/PoolEvents.h, proved in
// models/qt-adapter.pml), with two additions:
//   - One delivery at a time. Scheduled is raised from the moment a wake
//     message is posted until a slice finds nothing left; while it is
//     raised, the pool's callback posts nothing and raises Missed instead,
//     which the slice that lowers Scheduled reads afterwards. So at most one
//     wake message is outstanding, whatever the burst.
//   - A slice drains messages, then results, for at most the frame budget;
//     the pool runs the group callbacks at the end of the outermost drain.
//     While something is left, the next slice comes from the continuation,
//     which the loop runs once it has served its other sources.
//   - A post that fails (a full Win32 queue, an allocation that throws) is
//     noticed: the pump's retry thread, started the first time one fails,
//     posts it again after 1, 2, 4 ... 100 ms until it goes through or the
//     adapter goes. Never lost, and never a second one.
//   - Nested loops: each slice arms the continuation as it starts, so that a
//     loop run by one of its handlers (a modal dialog, a nested main loop)
//     gets the next slices; the slice withdraws it at its end when nothing
//     is left. A slice that finds a slice ran inside it leaves the delivery
//     as the inner one left it (see RunSlice).
//
// Threads: construct, Start, use and destroy it on the pool's owner thread,
// which runs the loop. The pool's callback runs on a worker and only posts
// (under the pump's lock, which keeps the adapter alive until the post is
// made); TSliceLoop::PostWake may also run on the retry thread.
//
// Ownership and lifetime: the pump owns nothing of the pool nor the pool
// anything of it; either may be destroyed first, also from inside a handler
// or a callback of a slice (the pump touches neither afterwards). While it
// lives it owns the pool's wake-up callback. Its destructor unsets it
// (waiting for a call in progress), stops the retry thread, and never calls
// the loop: the adapter tears down its own primitives.
//
// Exceptions from the pool's handlers stop the slice; the rest comes in the
// next one. Each goes to the first of: the callback set with
// SetOnHandlerException; the unhandled-exception reporter installed on this
// thread (velmora/platform/UnhandledException.h); otherwise RunWake and
// RunContinuation return it, after the slice's callbacks, and the adapter
// reports it its loop's way. A callback that throws has what it threw go on
// in its place.
//
// Callbacks, so that the owner is told rather than polls, as the Qt
// adapter's signals: OnDelivered after each slice that handed a message,
// result or error out (HandedOutSoFar rose), OnWorkFinished after the slice
// that leaves the pool's WorkFinished() true, once per batch. Both on the
// owner's thread, after the slice, outside every drain, OnDelivered first;
// either may use the pool, or destroy the pool or the adapter.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <velmora/platform/CriticalSection.h>
#include <velmora/platform/UnhandledException.h>
#include <velmora/pool/Velmora2.h>

namespace velmora {

// Receives an exception that escaped one of the pool's handlers during a
// delivery, on the owner's thread, after the slice stopped. (The same type
// as the Qt adapter's.)
using THandlerExceptionEvent = std::function<void(const std::exception_ptr& E)>;

// What a loop gives the pump; each adapter implements it.
class TSliceLoop {
public:
    // Posts one wake message to the owner's loop, which then calls
    // TSlicePump::RunWake on the owner's thread. Runs on a worker, the retry
    // thread or the owner's thread, always under the pump's lock and only
    // while the adapter lives. Must be short and must not call the pump.
    // False when the post failed; the pump then retries it.
    virtual bool PostWake() noexcept = 0;
    // Owner's thread: have TSlicePump::RunContinuation called once the loop
    // has served what it has pending (input, painting, due timers, other
    // sources). False when the loop cannot (the pump then posts a wake
    // message instead). Never called twice without RunContinuation or
    // DisarmContinuation in between.
    virtual bool ArmContinuation() noexcept = 0;
    // Owner's thread: the armed continuation is not wanted any more. One
    // that runs all the same is ignored by the pump.
    virtual void DisarmContinuation() noexcept = 0;
    // Owner's thread, at the end of a slice that keeps its continuation
    // armed for the rest of a burst: a loop may bring it forward when
    // nothing else is pending. Nothing by default.
    virtual void ContinuationKept() noexcept {}

    virtual ~TSliceLoop() = default;

protected:
    TSliceLoop() = default;
    TSliceLoop(const TSliceLoop&) = default;
    TSliceLoop& operator=(const TSliceLoop&) = default;
};

class TSlicePump {
public:
    static constexpr std::chrono::milliseconds DefaultFrameBudget{8};

    // Owner's thread. Throws std::invalid_argument for a negative budget.
    // Nothing happens until Start.
    TSlicePump(TVelmora2& Pool, TSliceLoop& Loop, std::chrono::nanoseconds FrameBudget)
        : FShared(std::make_shared<TShared>()), FLoop(Loop) {
        SetFrameBudget(FrameBudget);
        {
            TCriticalSectionGuard Guard(FShared->Lock);
            FShared->Loop = &Loop;
        }
        FShared->Pool.store(&Pool);
    }

    // Unsets the pool's callback (if the pool lives), stops the retry
    // thread. Does not call the loop. Never throws.
    ~TSlicePump() {
        std::thread Retrier;
        {
            TCriticalSectionGuard Guard(FShared->Lock);
            FShared->Loop = nullptr;
            FShared->StopRetrying = true;
            Retrier = std::move(FShared->Retrier);
        }
        FShared->RetryWanted.NotifyAll();
        if (Retrier.joinable()) Retrier.join();
        // Waits for a call of the callback in progress, and destroys it (and
        // with it TPoolGone).
        if (TVelmora2* Pool = FShared->Pool.load(); Pool != nullptr && FStarted) Pool->SetWakeUpCallback({});
    }

    TSlicePump(const TSlicePump&) = delete;
    TSlicePump& operator=(const TSlicePump&) = delete;

    // Sets the pool's wake-up callback and posts the first wake message, for
    // what was queued before. Call once, when the loop's primitives are
    // ready. Owner's thread.
    void Start() {
        TVelmora2* Pool = FShared->Pool.load();
        FStarted = true;
        NoteWorkLeft(*Pool);  // work added before: its end is a batch's end too
        // On a worker: post, never drain. Missed first, then Scheduled: see
        // the opening comment and models/qt-adapter.pml.
        Pool->SetWakeUpCallback([Shared = FShared, Gone = std::make_shared<TPoolGone>(FShared)](TObject*) {
            Shared->Missed.store(true);
            if (Shared->Scheduled.exchange(true)) return;  // a delivery is on its way
            Shared->Missed.store(false);                   // this call posts it itself
            Shared->Post();
        });
        Schedule();
    }

    // The loop can take no more posts (it is going). Owner's thread.
    void DetachLoop() noexcept {
        TCriticalSectionGuard Guard(FShared->Lock);
        FShared->Loop = nullptr;
    }

    // Owner's thread, from the loop, when a wake message arrives: runs a
    // slice. Returns the exception of a handler that nothing took (see
    // above), for the adapter to report its loop's way; it must not touch
    // the adapter afterwards, which a handler or callback may have destroyed.
    [[nodiscard]] std::exception_ptr RunWake() {
        FShared->WakesTaken.fetch_add(1);
        return RunSlice();
    }

    // Owner's thread, from the loop, when the continuation comes: the next
    // slice, unless the pump withdrew it. Returns as RunWake.
    [[nodiscard]] std::exception_ptr RunContinuation() {
        if (!FArmed) return {};  // withdrawn, or one a loop could not take back
        FArmed = false;
        return RunSlice();
    }

    std::chrono::nanoseconds FrameBudget() const noexcept { return FFrameBudget; }
    void SetFrameBudget(std::chrono::nanoseconds Value) {
        if (Value < std::chrono::nanoseconds::zero())
            throw std::invalid_argument("velmora: the frame budget is negative");
        FFrameBudget = Value;
    }

    // Slices run so far. Owner's thread.
    std::int64_t Deliveries() const noexcept { return FDeliveries; }
    // True while a slice's drains run (so inside the pool's handlers, and
    // where a typed task's continuation or coroutine resumes).
    bool Delivering() const noexcept { return FDepth > 0; }
    // Wake messages posted so far, those the loop has handed back (RunWake),
    // and posts that failed (each retried). Any thread.
    std::uint64_t WakePosts() const noexcept { return FShared->WakePosts.load(std::memory_order_relaxed); }
    std::uint64_t WakesTaken() const noexcept { return FShared->WakesTaken.load(); }
    std::uint64_t FailedPosts() const noexcept {
        return FShared->FailedPosts.load(std::memory_order_relaxed);
    }

    // For tests: called before each post, on the posting thread under the
    // pump's lock; false makes that post fail as the loop's would. Empty by
    // default. Owner's thread.
    void SetPostHookForTesting(std::function<bool()> Hook) {
        TCriticalSectionGuard Guard(FShared->Lock);
        FShared->PostHook = std::move(Hook);
    }

    const THandlerExceptionEvent& OnHandlerException() const noexcept { return FOnHandlerException; }
    void SetOnHandlerException(THandlerExceptionEvent Value) { FOnHandlerException = std::move(Value); }
    void SetOnDelivered(std::function<void()> Value) { FOnDelivered = std::move(Value); }
    void SetOnWorkFinished(std::function<void()> Value) { FOnWorkFinished = std::move(Value); }

private:
    // Shared by the pump and the pool's callback, which a worker may be
    // running at any moment, and the retry thread. Lock guards the loop
    // pointer (null once the adapter is going), the retry state and the test
    // hook; a post is made under it, so the adapter cannot go meanwhile.
    // Pool is cleared when the pool's callback goes (TPoolGone), on the
    // owner's thread, and read there: an atomic, so that a slice never waits
    // for a worker that is posting.
    struct TShared {
        TCriticalSection Lock;
        TSliceLoop* Loop VELMORA_GUARDED_BY(Lock) = nullptr;
        std::function<bool()> PostHook VELMORA_GUARDED_BY(Lock);
        bool RetryOwed VELMORA_GUARDED_BY(Lock) = false;
        bool StopRetrying VELMORA_GUARDED_BY(Lock) = false;
        std::thread Retrier VELMORA_GUARDED_BY(Lock);
        TConditionVariable RetryWanted;
        std::atomic<TVelmora2*> Pool{nullptr};
        std::atomic<bool> Scheduled{false};
        std::atomic<bool> Missed{false};
        std::atomic<std::uint64_t> WakePosts{0};
        std::atomic<std::uint64_t> WakesTaken{0};
        std::atomic<std::uint64_t> FailedPosts{0};

        // Any thread, Scheduled raised by the caller: posts the wake message,
        // or hands it to the retry thread when the post fails. Without a
        // retry thread (none could be made) this thread retries, outside the
        // lock, until the post goes through or the adapter goes.
        void Post() {
            for (auto Pause = std::chrono::milliseconds(1);; Pause = std::min(2 * Pause, MaxPause)) {
                {
                    TCriticalSectionGuard Guard(Lock);
                    if (Loop == nullptr || TryPost()) return;
                    if (StartRetrier()) {
                        RetryOwed = true;
                        RetryWanted.NotifyAll();
                        return;
                    }
                }
                std::this_thread::sleep_for(Pause);
            }
        }

        bool TryPost() VELMORA_REQUIRES(Lock) {
            const bool Posted = (!PostHook || PostHook()) && Loop->PostWake();
            (Posted ? WakePosts : FailedPosts).fetch_add(1, std::memory_order_relaxed);
            return Posted;
        }

        bool StartRetrier() VELMORA_REQUIRES(Lock) {
            if (Retrier.joinable()) return true;
            try {
                Retrier = std::thread([this] { Retry(); });
                return true;
            } catch (...) {
                return false;
            }
        }

        // The retry thread: waits for a failed post, then posts it again
        // after a pause that doubles with each failure.
        void Retry() {
            TCriticalSectionGuard Guard(Lock);
            auto Pause = std::chrono::milliseconds(1);
            while (!StopRetrying) {
                if (!RetryOwed) {
                    Pause = std::chrono::milliseconds(1);
                    RetryWanted.Wait(Lock);
                    continue;
                }
                RetryWanted.WaitUntil(Lock, std::chrono::steady_clock::now() + Pause);
                if (StopRetrying) break;
                if (Loop == nullptr || TryPost())
                    RetryOwed = false;
                else
                    Pause = std::min(2 * Pause, MaxPause);
            }
        }

        static constexpr std::chrono::milliseconds MaxPause{100};
    };

    // Held by the pool's callback alone: destroyed with its last copy, when
    // the pool is destroyed or its callback replaced, it tells the shared
    // state that the pool is out of reach.
    class TPoolGone {
    public:
        explicit TPoolGone(std::shared_ptr<TShared> Shared) : FShared(std::move(Shared)) {}
        ~TPoolGone() { FShared->Pool.store(nullptr); }
        TPoolGone(const TPoolGone&) = delete;
        TPoolGone& operator=(const TPoolGone&) = delete;

    private:
        std::shared_ptr<TShared> FShared;
    };

    void Schedule() {
        if (!FShared->Scheduled.exchange(true)) FShared->Post();
    }

    void Unschedule() {
        // Lowered first, then Missed read: see models/qt-adapter.pml.
        FShared->Scheduled.store(false);
        if (FShared->Missed.exchange(false)) Schedule();
    }

    void NoteWorkLeft(const TVelmora2& Pool) noexcept {
        if (!Pool.WorkFinished()) FWorkSeen = true;
    }

    std::exception_ptr RunSlice() {
        TVelmora2* Pool = FShared->Pool.load();
        if (Pool == nullptr) return {};
        const std::weak_ptr<char> Alive = FAlive;
        const std::uint64_t Slice = ++FSlices;
        // For a loop that a handler of this slice runs (a modal dialog): the
        // next slice is armed from the start, and withdrawn at the end when
        // nothing is left.
        if (!FArmed) FArmed = FLoop.ArmContinuation();
        NoteWorkLeft(*Pool);  // work added since the last slice, perhaps settled by this one
        const std::uint64_t HandedOutBefore = Pool->HandedOutSoFar();
        ++FDeliveries;
        ++FDepth;
        bool Left = true;  // so a handler's exception leaves the rest to the next slice
        std::exception_ptr Error;
        try {
            Left = Drain(*Pool, Alive);
        } catch (...) {
            Error = std::current_exception();
        }
        if (Alive.expired()) return Error;  // a handler destroyed the adapter
        --FDepth;
        if (FShared->Pool.load() != nullptr) Settle(Slice, Left);
        if (Error) {
            Error = Report(Error);
            if (Alive.expired()) return Error;
        }
        Announce(HandedOutBefore, Alive);
        return Error;
    }

    // Messages, then results, as one drain within the frame budget (so a
    // work group's progress callback comes at most once per slice); true
    // when something is left. A handler that destroyed the pool or the
    // adapter ends it at once.
    bool Drain(TVelmora2& Pool, const std::weak_ptr<char>& Alive) {
        constexpr auto AnyNumber = std::numeric_limits<std::int32_t>::max();
        const bool Left = Pool.CheckIncoming(AnyNumber, FFrameBudget);
        return Left && !Alive.expired() && FShared->Pool.load() != nullptr;
    }

    // The delivery after a slice. When no slice ran inside this one, the
    // delivery is this slice's: its continuation stays armed while something
    // is left (or, if the loop could not arm one, a wake message stands for
    // it), and is withdrawn, with Scheduled lowered, when nothing is.
    // Otherwise a slice run by a nested loop settled it already, and this one
    // only makes sure that what it left is not forgotten.
    void Settle(std::uint64_t Slice, bool Left) {
        if (Slice == FSlices) {
            if (!Left) {
                if (FArmed) {
                    FArmed = false;
                    FLoop.DisarmContinuation();
                }
                Unschedule();
            } else if (FArmed) {
                FLoop.ContinuationKept();
            } else {
                FShared->Post();  // Scheduled is still this slice's
            }
        } else if (Left && !FArmed) {
            Schedule();
        }
    }

    // Routes 1 and 2 (see above); returns what neither took.
    std::exception_ptr Report(const std::exception_ptr& E) noexcept {
        std::exception_ptr Unreported = E;
        if (FOnHandlerException) {
            try {
                FOnHandlerException(E);
                return {};
            } catch (...) {
                Unreported = std::current_exception();  // what the callback threw goes on
            }
        }
        if (ReportUnhandledException(FShared->Pool.load(), Unreported)) return {};
        return Unreported;
    }

    // After the slice, outside every drain, so that a callback may use the
    // pool, or destroy it or the adapter: Alive is checked after each call,
    // and the pool looked up anew.
    void Announce(std::uint64_t HandedOutBefore, const std::weak_ptr<char>& Alive) {
        TVelmora2* Pool = FShared->Pool.load();
        if (Pool == nullptr) return;
        if (Pool->HandedOutSoFar() != HandedOutBefore && FOnDelivered) {
            const std::function<void()> Call = FOnDelivered;  // it may replace itself
            Call();
            if (Alive.expired()) return;
            Pool = FShared->Pool.load();
            if (Pool == nullptr) return;
        }
        // After OnDelivered: work it added defers OnWorkFinished.
        NoteWorkLeft(*Pool);
        if (!Pool->WorkFinished() || !FWorkSeen) return;
        FWorkSeen = false;  // before the call: it may add work, or run a nested slice
        if (FOnWorkFinished) {
            const std::function<void()> Call = FOnWorkFinished;
            Call();
        }
    }

    std::shared_ptr<TShared> FShared;
    TSliceLoop& FLoop;
    std::chrono::nanoseconds FFrameBudget{DefaultFrameBudget};
    std::int64_t FDeliveries = 0;
    std::uint64_t FSlices = 0;  // slices begun, nested ones included
    std::int32_t FDepth = 0;    // slices running now
    bool FArmed = false;        // the continuation is armed and wanted
    bool FStarted = false;      // the pool's callback is ours
    // True once a look found work left in the pool, until OnWorkFinished
    // is called for it.
    bool FWorkSeen = false;
    THandlerExceptionEvent FOnHandlerException;
    std::function<void()> FOnDelivered;
    std::function<void()> FOnWorkFinished;
    // Expires with the pump: a slice checks it after each call out.
    std::shared_ptr<char> FAlive = std::make_shared<char>();
};

// The public face every adapter shares: its frame budget, its callbacks,
// its counts; the loop's side (TSliceLoop) is the adapter's own. An adapter
// calls FPump.Start() once its primitives are ready, and FPump.DetachLoop()
// first thing in its destructor, before it tears them down (the pump goes
// after them, with this base).
class TSliceAdapter : protected TSliceLoop {
public:
    static constexpr std::chrono::milliseconds DefaultFrameBudget = TSlicePump::DefaultFrameBudget;

    ~TSliceAdapter() override = default;
    TSliceAdapter(const TSliceAdapter&) = delete;
    TSliceAdapter& operator=(const TSliceAdapter&) = delete;

    // All on the owner's thread; see TSlicePump.
    std::chrono::nanoseconds FrameBudget() const noexcept { return FPump.FrameBudget(); }
    void SetFrameBudget(std::chrono::nanoseconds Value) { FPump.SetFrameBudget(Value); }
    std::int64_t Deliveries() const noexcept { return FPump.Deliveries(); }
    bool Delivering() const noexcept { return FPump.Delivering(); }
    std::uint64_t WakePosts() const noexcept { return FPump.WakePosts(); }
    std::uint64_t WakesTaken() const noexcept { return FPump.WakesTaken(); }
    std::uint64_t FailedPosts() const noexcept { return FPump.FailedPosts(); }
    const THandlerExceptionEvent& OnHandlerException() const noexcept { return FPump.OnHandlerException(); }
    void SetOnHandlerException(THandlerExceptionEvent Value) {
        FPump.SetOnHandlerException(std::move(Value));
    }
    void SetOnDelivered(std::function<void()> Value) { FPump.SetOnDelivered(std::move(Value)); }
    void SetOnWorkFinished(std::function<void()> Value) { FPump.SetOnWorkFinished(std::move(Value)); }
    void SetPostHookForTesting(std::function<bool()> Hook) { FPump.SetPostHookForTesting(std::move(Hook)); }

protected:
    TSliceAdapter(TVelmora2& Pool, std::chrono::nanoseconds FrameBudget) : FPump(Pool, *this, FrameBudget) {}

    TSlicePump FPump;
};

// what() of a standard exception, a fixed text for anything else: for the
// adapters' last way of reporting one.
inline std::string SliceExceptionText(const std::exception_ptr& E) {
    try {
        if (E) std::rethrow_exception(E);
    } catch (const std::exception& Caught) {
        return Caught.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace velmora
