// Coroutines on the owner's thread: co_await a task from an event handler.
//
//   velmora::TFireAndForget TViewer::OnOpen(QString Path) {    // a Qt slot
//       const QImage Image = co_await velmora::Async(Pool, &Load, Path);  // Load(Path) on a worker
//       Label->setPixmap(QPixmap::fromImage(Image));           // on the GUI thread again
//   }
//
// What to await. Async(Pool, Work) takes a named callable (copied), or one
// without captures; Async(Pool, Function, Args...) calls Function(Args...)
// (or Function(Task, Args...) with the task's TTaskContext) with copies of
// Args. A lambda with captures written inside the co_await expression is
// refused when compiling with GCC: GCC (12, the compiler of Debian 12, at
// least) destroys such a temporary twice when the coroutine resumes. Name
// it first, or pass what it captures as arguments.
//
// The resume rule: a coroutine suspended on Async always resumes on the
// pool's owner thread, inside a drain, like a task's continuation
// (velmora/tasks/Task.h). co_await gives the task's value, rethrows the
// exception it threw, or throws TTaskCancelled when it was cancelled, which
// cannot be mistaken for a value.
//
// TFireAndForget: a coroutine that starts at once, runs on the caller's
// thread until its first co_await, and owns its own frame, which goes when
// it ends. A TTaskCancelled that leaves it ends it quietly: cancelling is
// how its caller said it wants nothing more. Any other exception that leaves
// it goes to the thread's unhandled-exception reporter
// (velmora/platform/UnhandledException.h), or, with none installed, ends
// the program, as one leaving a std::thread does: catch what you expect.
//
// Going away: when the pool is destroyed, or the handle of the group the
// awaited task belongs to, the suspended coroutine is not resumed: its frame
// is destroyed (its locals' destructors run) on the owner's thread, and
// nothing leaks. Only TFireAndForget coroutines may await Async, so that the
// frame is the pool's to destroy.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <velmora/platform/UnhandledException.h>
#include <velmora/tasks/Task.h>

namespace velmora {

class TFireAndForget {
public:
    struct promise_type {
        TFireAndForget get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept {
            try {
                throw;
            } catch (const TTaskCancelled&) {
                return;  // cancelled: ends quietly
            } catch (...) {
                if (!ReportUnhandledException(nullptr, std::current_exception())) std::terminate();
            }
        }
    };
};

namespace tasks_detail {

// Suspends the coroutine, queues the task, and is resumed by the task's
// settling with its outcome; the task destroys the frame instead when it is
// destroyed unsettled.
template <class TWork, class TTarget>
class TAsync {
    using R = TResultOf<std::decay_t<TWork>, TNoProgress>;

public:
    TAsync(TTarget& Target, TWork&& Work) : FTarget(Target), FWork(std::forward<TWork>(Work)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<TFireAndForget::promise_type> Coroutine) {
        // If queuing throws, the task is gone unqueued, and the coroutine is
        // resumed with the exception: its frame must not go with the task.
        Submit(FTarget, std::move(FWork), TResume{this, Coroutine});
        FQueued = true;
    }

    decltype(auto) await_resume() {
        if constexpr (std::is_void_v<R>)
            FOutcome->Get();
        else
            return std::move(*FOutcome).Get();
    }

private:
    struct TResume {
        TAsync* Awaiter;
        std::coroutine_handle<> Coroutine;

        void operator()(TOutcome<R> Outcome) {
            Awaiter->FOutcome.emplace(std::move(Outcome));
            std::exchange(Coroutine, nullptr).resume();
        }
        // Never to be called: the frame is the pool's to destroy.
        void Dropped() noexcept {
            if (Coroutine && Awaiter->FQueued) std::exchange(Coroutine, nullptr).destroy();
        }
    };

    TTarget& FTarget;
    std::decay_t<TWork> FWork;
    std::optional<TOutcome<R>> FOutcome;
    bool FQueued = false;  // the task is the pool's: it resumes or destroys the coroutine
};

}  // namespace tasks_detail

namespace tasks_detail {

// A callable that may stand in a co_await expression on every compiler: a
// named one, which is copied, or one whose destruction does nothing (no
// captures, or only trivial ones), which GCC may then destroy twice unharmed.
template <class TWork>
constexpr bool AwaitableWork =
    std::is_lvalue_reference_v<TWork> || std::is_trivially_destructible_v<std::remove_reference_t<TWork>>;

template <class TWork>
constexpr void CheckAwaitableWork() {
#if defined(__GNUC__) && !defined(__clang__)
    static_assert(AwaitableWork<TWork>,
                  "velmora::Async: GCC destroys a lambda with captures written inside co_await twice; "
                  "name it first (auto Work = [...] {...}; co_await Async(Pool, Work);) or pass what "
                  "it captures as arguments (co_await Async(Pool, [](T Arg) {...}, Arg);)");
#endif
}

// Function(Args...) or Function(Task, Args...), with copies of Args, as
// one callable made here, outside the coroutine.
template <class TFunction, class... TArgs>
auto BindArgs(TFunction&& Function, TArgs&&... Args) {
    return [Function = std::forward<TFunction>(Function),
            ... Args = std::forward<TArgs>(Args)](TTaskContext& Task) mutable -> decltype(auto) {
        if constexpr (std::is_invocable_v<std::decay_t<TFunction>&, TTaskContext&, std::decay_t<TArgs>&...>)
            return std::invoke(Function, Task, Args...);
        else
            return std::invoke(Function, Args...);
    };
}

}  // namespace tasks_detail

// co_await Async(Pool, Work) or Async(Group, Work): runs Work on a worker as
// Submit does, and resumes the awaiting TFireAndForget coroutine with its
// value on the owner's thread. Await it at once: it queues nothing until it
// is awaited. Owner's thread only. A task settles in its group after the
// coroutine's step that it resumed, so a coroutine may await one task after
// another in the same group; a group that has finished (or was cancelled)
// takes no more, and Async in it throws std::logic_error at once.
template <class TWork>
auto Async(TVelmora2& Pool, TWork&& Work) {
    tasks_detail::CheckAwaitableWork<TWork>();
    return tasks_detail::TAsync<TWork, TVelmora2>(Pool, std::forward<TWork>(Work));
}
template <class TWork>
auto Async(TWorkGroup& Group, TWork&& Work) {
    tasks_detail::CheckAwaitableWork<TWork>();
    return tasks_detail::TAsync<TWork, TWorkGroup>(Group, std::forward<TWork>(Work));
}

// co_await Async(Pool, Function, Args...): Function(Args...) on a worker, or
// Function(Task, Args...) when it takes the task's TTaskContext first.
template <class TFunction, class TArg, class... TArgs>
auto Async(TVelmora2& Pool, TFunction&& Function, TArg&& Arg, TArgs&&... Args) {
    tasks_detail::CheckAwaitableWork<TFunction>();
    auto Work = tasks_detail::BindArgs(std::forward<TFunction>(Function), std::forward<TArg>(Arg),
                                       std::forward<TArgs>(Args)...);
    return tasks_detail::TAsync<decltype(Work), TVelmora2>(Pool, std::move(Work));
}
template <class TFunction, class TArg, class... TArgs>
auto Async(TWorkGroup& Group, TFunction&& Function, TArg&& Arg, TArgs&&... Args) {
    tasks_detail::CheckAwaitableWork<TFunction>();
    auto Work = tasks_detail::BindArgs(std::forward<TFunction>(Function), std::forward<TArg>(Arg),
                                       std::forward<TArgs>(Args)...);
    return tasks_detail::TAsync<decltype(Work), TWorkGroup>(Group, std::move(Work));
}

}  // namespace velmora
