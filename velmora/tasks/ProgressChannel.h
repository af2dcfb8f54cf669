// TProgressTo<P> and the channel behind a task's typed progress
// (velmora/tasks/Task.h).
//
// A running task reports values (TProgressContext<P>::Progress); they reach
// the owner's thread in the order they were reported, through the pool's
// message queue, inside a message drain, and before the task's continuation:
// the task's settling hands out what is still on its way first, and nothing
// comes afterwards. TProgressDelivery::Latest keeps only the latest value not
// yet delivered, so a drain delivers at most one per note.
//
// The channel is shared by the task and its notes in the message queue (a
// note may outlive the task). Its lock guards the values and the pending
// flag, which the worker raises when it sends a note and the owner lowers
// when it takes the values: at most one note is on its way at a time.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <velmora/platform/CriticalSection.h>
#include <velmora/pool/TaskItem.h>
#include <velmora/pool/VelmoraThread.h>

namespace velmora {

enum class TProgressDelivery : std::uint8_t { Every, Latest };

// Where a task's progress goes: called on the owner's thread with each value.
// If it throws, the exception leaves the drain as a handler's would, and the
// values that came with the same note after that one are dropped; at the
// task's settling, its continuation is still called first.
template <class P>
struct TProgressTo {
    std::function<void(P)> Call;
    TProgressDelivery Delivery = TProgressDelivery::Every;
};

namespace tasks_detail {

template <class P>
class TProgressChannel : public std::enable_shared_from_this<TProgressChannel<P>> {
public:
    explicit TProgressChannel(TProgressTo<P> To) : FTo(std::move(To)) {}

    // On the task's worker.
    void Push(TVelmoraThread& Worker, P Value) {
        bool Send = false;
        {
            TCriticalSectionGuard Guard(FLock);
            if (FTo.Delivery == TProgressDelivery::Latest) FValues.clear();
            FValues.push_back(std::move(Value));
            Send = !std::exchange(FNotePending, true);
        }
        if (!Send) return;  // the note on its way takes this value too
        try {
            Worker.SendTaskNote(std::make_unique<TNote>(this->shared_from_this()));
        } catch (const std::bad_alloc&) {
            // The values wait for the next note, or for the task's settling.
            TCriticalSectionGuard Guard(FLock);
            FNotePending = false;
        }
    }

    // On the owner's thread, inside a drain: hands out what has come.
    void Deliver(const TOwnerCall& Call) {
        std::vector<P> Values = Take();
        if (FClosed) return;
        HandOut(Values, Call);
    }

    // On the owner's thread, as the task settles: what is still on its way is
    // handed out now (Flush) or dropped, and nothing comes afterwards, even
    // when the callback throws on the way.
    void Close(bool Flush, const TOwnerCall& Call) {
        std::vector<P> Values = Take();
        if (std::exchange(FClosed, true) || !Flush) return;
        HandOut(Values, Call);
    }

private:
    // Each value in turn, until the callback destroyed the pool: nothing is
    // handed to it afterwards.
    void HandOut(std::vector<P>& Values, const TOwnerCall& Call) {
        if (!FTo.Call) return;
        for (P& Value : Values) {
            if (!Call.PoolAlive()) return;
            FTo.Call(std::move(Value));
        }
    }

    std::vector<P> Take() {
        std::vector<P> Values;
        TCriticalSectionGuard Guard(FLock);
        Values.swap(FValues);
        FNotePending = false;
        return Values;
    }

    // A note freed unread (Clear, or the pool going) lowers the pending flag,
    // so that the next value sends a note again and takes the ones it left.
    class TNote final : public TTaskNote {
    public:
        explicit TNote(std::shared_ptr<TProgressChannel> Channel) : FChannel(std::move(Channel)) {}
        ~TNote() override {
            if (FDelivered) return;
            TCriticalSectionGuard Guard(FChannel->FLock);
            FChannel->FNotePending = false;
        }
        TNote(const TNote&) = delete;
        TNote& operator=(const TNote&) = delete;
        void Deliver(const TOwnerCall& Call) override {
            FDelivered = true;
            FChannel->Deliver(Call);
        }

    private:
        std::shared_ptr<TProgressChannel> FChannel;
        bool FDelivered = false;
    };

    const TProgressTo<P> FTo;
    TCriticalSection FLock;
    std::vector<P> FValues VELMORA_GUARDED_BY(FLock);
    bool FNotePending VELMORA_GUARDED_BY(FLock) = false;
    bool FClosed = false;  // owner's thread only
};

}  // namespace tasks_detail
}  // namespace velmora
