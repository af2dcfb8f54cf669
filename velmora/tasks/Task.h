// Typed tasks: hand the pool a callable, get its value back on the owner's
// thread. No TObject subclass to write and no cast.
//
//   velmora::Submit(Pool,
//       [Path](velmora::TTaskContext& Task) { return Hash(Path, Task); },    // on a worker
//       [this](velmora::TOutcome<std::string> Digest) { Show(Digest); });   // on the owner
//
// The resume rule: a continuation always runs on the pool's owner thread,
// inside a drain (CheckIncomingResults, CheckIncomingMessages, the Qt
// adapter's slice, WaitUntilFinished), like the pool's handlers.
//
// The work: a callable taking a TTaskContext& (or a TProgressContext<P>&
// when progress is wanted), or nothing. It runs on a worker; what it returns
// is the task's value, what it throws the task's error. The context tells
// whether the task was cancelled (a long task may give up early), and queues
// follow-up tasks, which join the task's group.
//
// The continuation: a callable taking a TOutcome<R> (Outcome.h), called once
// with what the task made:
//   - the value, or the exception the work threw;
//   - cancelled: the task was removed from the work queue (CancelAll,
//     Withdraw, Clear, its group's Cancel), or it was running when a
//     CancelAll or its group's cancel came (its value, if it made one, is
//     then destroyed unseen), or its report was cleared (Clear);
//   - not called at all when the pool is destroyed first, or the handle of
//     the task's group is: no drain is left to run it, or its group asked
//     for nothing more. The task, its work, its value and its continuation
//     are then destroyed, on the owner's thread;
//   - nor when the task was never queued: Submit threw (a finished or
//     cancelled group), or TTaskContext::Submit returned false. Its work and
//     continuation are destroyed right there, on the caller's thread (a
//     worker, for a follow-up task).
// The continuation may use the pool, destroy it, or throw: an exception
// leaves the drain as a handler's would.
//
// Ownership: the pool owns the task from Submit on. The value is moved into
// the outcome; whatever of it the continuation does not take is destroyed
// on the owner's thread after it returns. The work callable is destroyed
// with the task, on the owner's thread (or on a worker only when the pool
// was destroyed from a worker callback, or a follow-up task was refused).
//
// Threads: Submit on the owner's thread (TTaskContext::Submit on a worker).
// Typed and raw work items share the pool's work queue, WorkLeft() and
// groups; the worker callback and the handlers never see a task.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <velmora/pool/TaskItem.h>
#include <velmora/pool/Velmora2.h>
#include <velmora/pool/VelmoraThread.h>
#include <velmora/pool/WorkGroup.h>
#include <velmora/tasks/Outcome.h>
#include <velmora/tasks/ProgressChannel.h>

namespace velmora {

// What a running task is given. On its worker only.
class TTaskContext {
public:
    explicit TTaskContext(TVelmoraThread& AWorker) noexcept : FWorker(AWorker) {}
    TTaskContext(const TTaskContext&) = delete;
    TTaskContext& operator=(const TTaskContext&) = delete;

    // True once the task was cancelled (CancelAll, or its group's Cancel):
    // its value will not be handed out, so a long task may give up early.
    bool Cancelled() const noexcept { return FWorker.Cancelled(); }
    TVelmoraThread& Worker() const noexcept { return FWorker; }

    // Follow-up work: queues a task as Submit does, in this task's group.
    // False (nothing queued) once this task is cancelled: Work and Then are
    // then destroyed here, on this worker, and Then is never called.
    template <class TWork, class TThen>
    bool Submit(TWork&& Work, TThen&& Then);

private:
    TVelmoraThread& FWorker;
};

template <class P>
class TProgressContext : public TTaskContext {
public:
    TProgressContext(TVelmoraThread& AWorker, tasks_detail::TProgressChannel<P>& Channel) noexcept
        : TTaskContext(AWorker), FChannel(Channel) {}

    // Sends Value to the task's TProgressTo, on the owner's thread.
    void Progress(P Value) { FChannel.Push(Worker(), std::move(Value)); }

private:
    tasks_detail::TProgressChannel<P>& FChannel;
};

namespace tasks_detail {

struct TNoProgress {};

template <class TWork, class TContext>
decltype(auto) Invoke(TWork& Work, TContext& Context) {
    if constexpr (std::is_invocable_v<TWork&, TContext&>)
        return Work(Context);
    else
        return Work();
}

template <class TWork, class P>
using TContextOf = std::conditional_t<std::is_same_v<P, TNoProgress>, TTaskContext, TProgressContext<P>>;

template <class TWork, class P>
using TResultOf =
    std::decay_t<decltype(Invoke(std::declval<TWork&>(), std::declval<TContextOf<TWork, P>&>()))>;

// A continuation that wants to know when it will never be called (a
// suspended coroutine, which is then destroyed) has Dropped().
template <class TThen>
concept DropAware = requires(TThen& Then) {
    Then.Dropped();
};

template <class R, class TWork, class TThen, class P>
class TTypedTask final : public TTaskItem {
public:
    TTypedTask(TWork&& Work, TThen&& Then, std::shared_ptr<TProgressChannel<P>> Channel)
        : FWork(std::move(Work)), FThen(std::move(Then)), FChannel(std::move(Channel)) {}
    ~TTypedTask() override {
        if constexpr (DropAware<TThen>) {
            if (!FSettled) FThen.Dropped();
        }
    }
    TTypedTask(const TTypedTask&) = delete;
    TTypedTask& operator=(const TTypedTask&) = delete;

    TSettled Run(TVelmoraThread& Worker) noexcept override {
        try {
            if constexpr (std::is_same_v<P, TNoProgress>) {
                TTaskContext Context(Worker);
                Keep(Context);
            } else {
                TProgressContext<P> Context(Worker, *FChannel);
                Keep(Context);
            }
            return TSettled::Done;
        } catch (...) {
            FError = std::current_exception();
            return TSettled::Failed;
        }
    }

    // The progress still on its way comes first, unless the task was
    // cancelled. Should its callback throw, the pool calls Settle all the
    // same, and the exception leaves the drain afterwards; should it destroy
    // the pool, nothing more is handed to it and the continuation is not
    // called.
    void Prepare(TSettled How, const TOwnerCall& Call) override {
        if (FChannel) FChannel->Close(How != TSettled::Cancelled, Call);
    }

    void Settle(TSettled How) override {
        FSettled = true;  // the progress channel was closed by Prepare
        switch (How) {
            case TSettled::Done:
                if constexpr (std::is_void_v<R>)
                    FThen(TOutcome<R>::Succeed());
                else
                    FThen(TOutcome<R>::Succeed(std::move(*FValue)));
                break;
            case TSettled::Failed: FThen(TOutcome<R>::Fail(FError)); break;
            case TSettled::Cancelled: FThen(TOutcome<R>::Cancel()); break;
        }
    }

private:
    template <class TContext>
    void Keep(TContext& Context) {
        if constexpr (std::is_void_v<R>)
            Invoke(FWork, Context);
        else
            FValue.emplace(Invoke(FWork, Context));
    }

    TWork FWork;
    TThen FThen;
    std::shared_ptr<TProgressChannel<P>> FChannel;
    // What Run made; written on the worker, read on the owner's thread after
    // the report's queue hand-over.
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> FValue;
    std::exception_ptr FError;
    bool FSettled = false;  // owner's thread
};

template <class P, class TWork, class TThen>
auto MakeTask(TWork&& Work, TThen&& Then, std::shared_ptr<TProgressChannel<P>> Channel) {
    using TWorkT = std::decay_t<TWork>;
    using TThenT = std::decay_t<TThen>;
    using R = TResultOf<TWorkT, P>;
    static_assert(std::is_invocable_v<TThenT&, TOutcome<R>>,
                  "velmora::Submit: the continuation must take a velmora::TOutcome of the work's result");
    return std::make_unique<TTypedTask<R, TWorkT, TThenT, P>>(
        TWorkT(std::forward<TWork>(Work)), TThenT(std::forward<TThen>(Then)), std::move(Channel));
}

}  // namespace tasks_detail

// Queues Work on Pool (or in Group); Then runs on the owner's thread with its
// outcome. True once queued. Owner's thread only; throws as AddTask does
// (a finished or cancelled group: std::logic_error).
template <class TWork, class TThen>
bool Submit(TVelmora2& Pool, TWork&& Work, TThen&& Then) {
    return Pool.AddTask(tasks_detail::MakeTask<tasks_detail::TNoProgress>(
        std::forward<TWork>(Work), std::forward<TThen>(Then), nullptr));
}
template <class TWork, class TThen>
bool Submit(TWorkGroup& Group, TWork&& Work, TThen&& Then) {
    return Group.AddTask(tasks_detail::MakeTask<tasks_detail::TNoProgress>(
        std::forward<TWork>(Work), std::forward<TThen>(Then), nullptr));
}

// The same with typed progress: Work takes a TProgressContext<P>&, and the
// values it reports reach Progress (ProgressChannel.h).
template <class P, class TWork, class TThen>
bool Submit(TVelmora2& Pool, TWork&& Work, TProgressTo<P> Progress, TThen&& Then) {
    return Pool.AddTask(
        tasks_detail::MakeTask<P>(std::forward<TWork>(Work), std::forward<TThen>(Then),
                                  std::make_shared<tasks_detail::TProgressChannel<P>>(std::move(Progress))));
}
template <class P, class TWork, class TThen>
bool Submit(TWorkGroup& Group, TWork&& Work, TProgressTo<P> Progress, TThen&& Then) {
    return Group.AddTask(
        tasks_detail::MakeTask<P>(std::forward<TWork>(Work), std::forward<TThen>(Then),
                                  std::make_shared<tasks_detail::TProgressChannel<P>>(std::move(Progress))));
}

template <class TWork, class TThen>
bool TTaskContext::Submit(TWork&& Work, TThen&& Then) {
    return FWorker.AddTask(tasks_detail::MakeTask<tasks_detail::TNoProgress>(
        std::forward<TWork>(Work), std::forward<TThen>(Then), nullptr));
}

}  // namespace velmora
