// Coroutines on the owner's thread: co_await a task from an event handler.
//
//   velmora::TFireAndForget TViewer::OnOpen(QString Path) {    // a Qt slot
//       const QImage Image = co_await velmora::Async(Pool, [Path] { return Load(Path); });
//       Label->setPixmap(QPixmap::fromImage(Image));           // on the GUI thread again
//   }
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

// co_await Async(Pool, Work) or Async(Group, Work): runs Work on a worker as
// Submit does, and resumes the awaiting TFireAndForget coroutine with its
// value on the owner's thread. Await it at once: it queues nothing until it
// is awaited. Owner's thread only. A group that has finished takes no more
// work, and one whose only task was awaited has finished by the time the
// coroutine resumes: the next Async in it throws std::logic_error at once.
// Await task after task on the pool, or in a group made for each step.
template <class TWork>
auto Async(TVelmora2& Pool, TWork&& Work) {
    return tasks_detail::TAsync<TWork, TVelmora2>(Pool, std::forward<TWork>(Work));
}
template <class TWork>
auto Async(TWorkGroup& Group, TWork&& Work) {
    return tasks_detail::TAsync<TWork, TWorkGroup>(Group, std::forward<TWork>(Work));
}

}  // namespace velmora
