// TTaskItem and TTaskNote: work that runs itself on a worker and settles
// itself on the owner's thread. The pool's side of typed tasks
// (velmora/tasks/), which derive from these; an application writes tasks
// with velmora/tasks/Task.h, not by deriving from these itself.
//
// A task is queued with TVelmora2::AddTask, TWorkGroup::AddTask, or, as
// follow-up work, TVelmoraThread::AddTask. It shares the work queue,
// WorkLeft() and the groups with every other item; the worker callback,
// the handlers and AutoFreeData never see it. The pool owns it from the
// moment it is queued and always frees it itself.
//
// Settling: Settle is called exactly once, on the owner's thread, inside a
// drain (the result drain that meets its report, or, for a task removed
// from the work queue, the end of the next outermost drain), with how the
// task ended:
//   - Done:      Run returned Done;
//   - Failed:    Run returned Failed (it threw);
//   - Cancelled: removed from the work queue (CancelAll, Withdraw, Clear, a
//                group's Cancel), or running when a CancelAll or its group's
//                cancel came, or its report was cleared, or Run returned
//                Cancelled.
// Settle is not called, and the task is only destroyed, when its pool is
// being destroyed, or when its group's handle was destroyed: on the owner's
// thread in both cases, except that a task whose worker was left running by
// a pool destroyed from a worker callback is destroyed on that worker.
// Settle may use the pool, destroy it, or throw; an exception leaves the
// drain as a handler's would (the task is freed all the same).
#pragma once

#include <velmora/platform/Object.h>
#include <velmora/pool/GroupCounts.h>

namespace velmora {

class TVelmoraThread;

class TTaskItem : public TObject {
public:
    // On a worker, in place of the worker callback: runs the task and keeps
    // what it made. Must not throw. A task taken after its group was
    // cancelled is not run.
    virtual TSettled Run(TVelmoraThread& Worker) noexcept = 0;
    // On the owner's thread, inside a drain, right before Settle: hands out
    // what the task still owes the owner ahead of its outcome (its progress).
    // If it destroys the pool, Settle is not called and the task is only
    // destroyed; if it throws, Settle is called all the same and the
    // exception leaves the drain afterwards.
    virtual void Prepare(TSettled How) { static_cast<void>(How); }
    // On the owner's thread, inside a drain, once (see above).
    virtual void Settle(TSettled How) = 0;
};

// Sent by a running task (TVelmoraThread::SendTaskNote) through the message
// queue: the message drain calls Deliver on the owner's thread in place of
// the message handler, or frees it unread when the task's group has been
// cancelled. A note may outlive its task: it must own what it needs.
class TTaskNote : public TObject {
public:
    virtual void Deliver() = 0;
};

}  // namespace velmora
