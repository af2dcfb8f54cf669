// TTaskItem and TTaskNote: work that runs itself on a worker and settles
// itself on the owner's thread. The pool's side of typed tasks
// (velmora/tasks/), which derive from these; an application writes tasks
// with velmora/tasks/Task.h, not by deriving from these itself.
//
// A task is an entry of the pool's work queue (WorkEntry.h): queued with
// TVelmora2::AddTask, TWorkGroup::AddTask, or, as follow-up work,
// TVelmoraThread::AddTask, it is its own queue entry and its own report. It
// shares the work queue, WorkLeft() and the groups with every other item;
// the worker callback, the handlers and AutoFreeData never see it. The pool
// owns it from the moment it is queued and always frees it itself.
//
// Settling: Settle is called exactly once, on the owner's thread, inside a
// drain (the result drain that meets its report, or, for a task removed from
// the work queue, cleared or whose report was lost, the end of the next
// outermost drain, within a bounded drain's budget), with how the task
// ended; which causes settle it as cancelled is the table beside TSettled
// (GroupCounts.h). Settle is not called, and the task is only destroyed
// (abandoned), when its pool is being destroyed, or when its group's handle
// was destroyed: on the owner's thread in both cases, except that a task
// whose worker was left running by a pool destroyed from a worker callback
// is destroyed on that worker. Settle may use the pool, destroy it, or
// throw; an exception leaves the drain as a handler's would (the task is
// freed all the same).
#pragma once

#include <exception>

#include <velmora/pool/GroupCounts.h>
#include <velmora/pool/WorkEntry.h>

namespace velmora {

class TVelmoraThread;

class TTaskItem : public TWorkEntry {
public:
    TTaskItem() noexcept : TWorkEntry(Table) {}

    // On a worker, in place of the worker callback: runs the task and keeps
    // what it made. Must not throw. A task taken after its group was
    // cancelled is not run.
    virtual TSettled Run(TVelmoraThread& Worker) noexcept = 0;
    // On the owner's thread, inside a drain, right before Settle: hands out
    // what the task still owes the owner ahead of its outcome (its progress),
    // checking Call.PoolAlive() after each handler it calls. If it destroys
    // the pool, Settle is not called and the task is only destroyed; if it
    // throws, Settle is called all the same and the exception leaves the
    // drain afterwards.
    virtual void Prepare(TSettled How, const TOwnerCall& Call) {
        static_cast<void>(How);
        static_cast<void>(Call);
    }
    // On the owner's thread, inside a drain, once (see above).
    virtual void Settle(TSettled How) = 0;

private:
    static TSettled RunEntry(TWorkEntry& Entry, TVelmoraThread& Worker) noexcept {
        return static_cast<TTaskItem&>(Entry).Run(Worker);
    }
    static void SettleEntry(TWorkEntry& Entry, TSettled How, const TOwnerCall& Call) {
        TTaskItem& Task = static_cast<TTaskItem&>(Entry);
        std::exception_ptr PrepareError;
        try {
            Task.Prepare(How, Call);
        } catch (...) {
            PrepareError = std::current_exception();
        }
        // Nothing is owed to a task whose pool Prepare destroyed.
        if (Call.PoolAlive()) Task.Settle(How);
        if (PrepareError) std::rethrow_exception(PrepareError);
    }
    static constexpr TTable Table{&RunEntry, &SettleEntry};
};

// Sent by a running task (TVelmoraThread::SendTaskNote) through the message
// queue: the message drain calls Deliver on the owner's thread in place of
// the message handler, or frees it unread when the task's group has been
// cancelled. A note may outlive its task: it must own what it needs. Deliver
// checks Call.PoolAlive() after each handler it calls.
class TTaskNote : public TMessageEntry {
public:
    TTaskNote() noexcept : TMessageEntry(Table) {}
    virtual void Deliver(const TOwnerCall& Call) = 0;

private:
    static void DeliverEntry(TMessageEntry& Entry, const TOwnerCall& Call) {
        static_cast<TTaskNote&>(Entry).Deliver(Call);
    }
    static constexpr TTable Table{&DeliverEntry};
};

}  // namespace velmora
