#include <velmora/pool/Velmora2.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <velmora/platform/ProcessorCount.h>
#include <velmora/pool/internal/DrainGuard.h>
#include <velmora/pool/internal/Envelopes.h>
#include <velmora/pool/internal/WorkError.h>

namespace velmora {
namespace {

bool IsProgressMarker(const TObject& Obj) {
    return &typeid(Obj) == &typeid(TProgress) || dynamic_cast<const TProgress*>(&Obj) != nullptr;
}

// What one result drain meets in the result queue. A type_info comparison
// may compare names, so the common cases are answered by address: a plain
// marker, a run of results of one class (the last class seen that was
// neither a marker nor an error), and the report of a grouped item, which
// only this library makes.
class TReportParts {
public:
    enum TPart : std::uint8_t { PlainMarker, OtherMarker, GroupReport, Error, Result };

    TPart Of(const TObject& Obj) noexcept {
        const std::type_info* Type = &typeid(Obj);
        if (Type == &typeid(TProgress)) return PlainMarker;
        if (Type == FLastResult) return Result;
        if (Type == &typeid(TWorkEnvelope)) return GroupReport;
        if (*Type == typeid(TWorkError)) return Error;
        if (dynamic_cast<const TProgress*>(&Obj) != nullptr) return OtherMarker;
        FLastResult = Type;
        return Result;
    }

private:
    const std::type_info* FLastResult = nullptr;
};

}  // namespace

TVelmora2::TVelmora2(TComponent* AOwner) : TComponent(AOwner) {}

void TVelmora2::KeepRunningHandler(TDrainGuard& Drain) const noexcept {
    if (Drain.HandlerInHand == nullptr) return;
    if (Drain.HandlerInHand == EThreadMessage.get()) Drain.KeepAlive = EThreadMessage;
    if (Drain.HandlerInHand == EThreadResultsCallback.get()) Drain.KeepAlive = EThreadResultsCallback;
    if (Drain.HandlerInHand == EThreadErrorCallback.get()) Drain.KeepAlive = EThreadErrorCallback;
    if (Drain.HandlerInHand == EThreadDroppedCallback.get()) Drain.KeepAlive = EThreadDroppedCallback;
}

template <class THandler>
void TVelmora2::SetHandler(std::shared_ptr<THandler>& Slot, THandler Value) {
    // A handler that replaces itself must not free the code it is running:
    // a drain that is calling it keeps the old one until it returns, and the
    // new one goes in its own place. Otherwise it is replaced in place.
    bool Running = false;
    for (const TDrainGuard* Drain = FDrains; Drain != nullptr; Drain = Drain->Outer)
        Running = Running || Drain->HandlerInHand == Slot.get();
    if (!Running) {
        *Slot = std::move(Value);
        return;
    }
    auto Fresh = std::make_shared<THandler>(std::move(Value));  // may throw: nothing changed
    for (TDrainGuard* Drain = FDrains; Drain != nullptr; Drain = Drain->Outer) KeepRunningHandler(*Drain);
    Slot = std::move(Fresh);
}

void TVelmora2::SetThreadResultsCallback(TThreadResultsCallback Value) {
    SetHandler(EThreadResultsCallback, std::move(Value));
}
void TVelmora2::SetThreadMessage(TThreadMessage Value) { SetHandler(EThreadMessage, std::move(Value)); }
void TVelmora2::SetThreadDroppedCallback(TThreadResultsCallback Value) {
    SetHandler(EThreadDroppedCallback, std::move(Value));
}
void TVelmora2::SetThreadErrorCallback(TThreadErrorCallback Value) {
    SetHandler(EThreadErrorCallback, std::move(Value));
    // Workers keep what their callbacks throw from now on, or drop it.
    FShared.ErrorsWanted.store(static_cast<bool>(*EThreadErrorCallback));
}

TVelmora2::~TVelmora2() {
    FDestroying = true;
    for (TDrainGuard* Drain = FDrains; Drain != nullptr;) {
        TDrainGuard* Outer = Drain->Outer;
        Drain->PoolDestroyed();
        Drain = Outer;
    }
    // A worker of this pool cannot wait for itself: it is let go instead.
    TVelmoraThread* Self = TVelmoraThread::Current();
    if (std::none_of(FThreads.begin(), FThreads.end(), [Self](const auto& W) { return W.get() == Self; }))
        Self = nullptr;

    // The groups first: what of them is out counts as cancelled now (their
    // running items see Cancelled()), and no callback of theirs runs again.
    // Their states stay alive until the workers are gone.
    DetachGroups();
    // Clear so that workers find no more work, then stop them; what they
    // queued while we waited is freed by the second clear. The queues
    // themselves go with the members, after the workers are gone.
    ClearQueues();
    try {
        StopWorkers(Self);
    } catch (...) {
        // Waiting failed for some worker. The destructors of the workers
        // still in FThreads stop and join them; do that now, before the
        // queues are touched again.
        FThreads.clear();
    }
    ClearQueues();
    if (FAutoFreeParameters) FreeAndNil(Parameters);
}

void TVelmora2::RequireOwnerThread(const char* Operation) const {
    if (std::this_thread::get_id() == FOwnerThread) return;
    throw std::logic_error(
        std::string("TVelmora2::") + Operation +
        " called from a thread other than the pool's owner (the thread that created it)" +
        (TVelmoraThread::Current() != nullptr ? "; from a worker, Stop would wait for itself" : ""));
}

TVelmoraSettings TVelmora2::MakeSettings() {
    TVelmoraSettings Settings;
    Settings.WorkerCallback = EThreadWorkerCallback;
    Settings.ThreadPriority = ThreadPriority;
    Settings.ThreadStartCallback = EThreadStartCallback;
    Settings.ThreadFinishedCallback = EThreadFinishedCallback;
    Settings.WorkMessageQueue = &WorkMessageQueue;
    Settings.MessageQueue = &MessageQueue;
    Settings.ResultMessageQueue = &ResultMessageQueue;
    Settings.Parameters = Parameters;
    Settings.AutoFreeData = FAutoFreeData;
    Settings.AutoFreeResults = FAutoFreeResults;
    Settings.ReportProgress = FReportProgress;
    Settings.Shared = &FShared;
    return Settings;
}

void TVelmora2::Start() {
    RequireOwnerThread("Start");
    // A second Start would replace the running workers with new ones and
    // leave the old ones running with nobody to stop them.
    if (Active()) return;

    FThreadCountUse = FThreadCount == tcAutomatic ? CPUCount() : FThreadCountManual;
    if (FThreadCountUse < 0)
        throw std::out_of_range("TVelmora2::Start: ThreadCountManual is negative (" +
                                std::to_string(FThreadCountUse) + ")");

    const TVelmoraSettings Settings = MakeSettings();
    FThreads.resize(static_cast<std::size_t>(FThreadCountUse));
    // Each worker starts as soon as it is built, so the first ones may take
    // work while later ones are still being built. If one cannot be built,
    // the exception leaves here: the workers before it keep running, its
    // element and the ones after it stay null.
    for (std::size_t Index = 0; Index < FThreads.size(); ++Index)
        FThreads[Index] = std::make_unique<TVelmoraThread>(Settings, WorkerName(Index));
}

std::string TVelmora2::WorkerName(std::size_t Index) const {
    // Linux keeps 15 characters of a thread's name: the index always shows.
    const std::string Number = std::to_string(Index);
    constexpr std::size_t Kept = 15;
    return FThreadNamePrefix.substr(0, Kept > Number.size() ? Kept - Number.size() : 0) + Number;
}

void TVelmora2::Stop() {
    RequireOwnerThread("Stop");
    StopWorkers(nullptr);
}

void TVelmora2::TerminateAllThreads() {
    RequireOwnerThread("TerminateAllThreads");
    StopWorkers(nullptr);
}

void TVelmora2::StopWorkers(TVelmoraThread* Self) {
    // Every worker is told first, so that they all wind down together while
    // we wait for the first.
    for (const auto& Worker : FThreads) {
        if (Worker) Worker->Terminate();
    }
    // Idle workers wait on the work queue: end their waits now, so that they
    // see the stop at once instead of at their next look.
    WorkMessageQueue.WakeAllWaiters();
    for (auto& Worker : FThreads) {
        if (!Worker) continue;
        if (Worker.get() == Self) {
            Worker.release()->Orphan();  // frees itself when its callback returns
            continue;
        }
        Worker->WaitFor();
        FRetired += Worker->Counts();  // its counts outlive it, for Statistics
        Worker.reset();
    }
    FThreads.clear();
}

bool TVelmora2::AddWork(TObject* Data) {
    RequireOwnerThread("AddWork");
    // A null would be counted but never reported done.
    if (Data == nullptr) return false;
    WorkMessageQueue.Add(Data);
    FShared.WorkCount.Added();
    return true;
}

bool TVelmora2::AddWork(std::unique_ptr<TObject> Data) {
    if (!AddWork(Data.get())) return false;
    static_cast<void>(Data.release());  // queued: the pool's now
    return true;
}

void TVelmora2::Clear() {
    RequireOwnerThread("Clear");
    ClearQueues();
    WakeForGroups();
}

void TVelmora2::ClearQueues() noexcept {
    // Counting as the items go out keeps the count exact while workers race
    // us, whatever the settings were when each item ran (see TWorkCount). A
    // grouped item settles in its group as cancelled, whether Clear removed
    // it or its report.
    std::uint64_t Unqueued = 0;
    WorkMessageQueue.RemoveAll([this, &Unqueued](TObject* Item) noexcept {
        ++Unqueued;
        SettleRemoved(Item, true);
    });
    MessageQueue.Clear();
    std::uint64_t Markers = 0;
    ResultMessageQueue.RemoveAll([this, &Markers](TObject* Item) noexcept {
        if (TWorkEnvelope::Is(*Item)) {
            if (static_cast<TWorkEnvelope*>(Item)->CountsForPool) ++Markers;
            SettleRemoved(Item, true);
            return;
        }
        if (IsProgressMarker(*Item)) ++Markers;
        delete Item;
    });
    // What was left of the report being handed out is gone.
    FGroupReport.PartsLeft = 0;
    if (TGroupState* Left = std::exchange(FGroupReport.Group, nullptr)) ForgetIfUnused(*Left);
    SettleLostGroupReports();
    FShared.WorkCount.SettledOnClear(Unqueued, Markers);
}

std::int32_t TVelmora2::CancelAll() {
    RequireOwnerThread("CancelAll");
    std::uint64_t TakenBefore = 0;
    const std::int32_t Removed = WithdrawWhere([](const TObject*) { return true; }, TakenBefore);
    // Every item a worker took before the removal lies below TakenBefore in
    // the order of takes, every item taken after it (work added later)
    // above: only the first kind is cancelled.
    if (TakenBefore > FShared.CancelledBelow.load(std::memory_order_relaxed))
        FShared.CancelledBelow.store(TakenBefore, std::memory_order_relaxed);
    WakeForGroups();
    return Removed;
}

std::int32_t TVelmora2::Withdraw(const std::function<bool(const TObject& Data)>& Pick) {
    RequireOwnerThread("Withdraw");
    if (!Pick) throw std::invalid_argument("TVelmora2::Withdraw: Pick is not set");
    std::uint64_t TakenBefore = 0;
    // Pick sees a grouped item as it was added, out of its envelope.
    const std::int32_t Removed = WithdrawWhere(
        [&Pick](const TObject* Item) {
            return Pick(TWorkEnvelope::Is(*Item) ? *static_cast<const TWorkEnvelope*>(Item)->Item : *Item);
        },
        TakenBefore);
    WakeForGroups();
    return Removed;
}

std::int32_t TVelmora2::WithdrawWhere(const std::function<bool(const TObject*)>& Pick,
                                      std::uint64_t& TakenBefore) {
    std::vector<TObject*> Removed;
    // Nulls are nobody's work: never counted, never picked.
    TakenBefore =
        WorkMessageQueue.RemoveIf([&Pick](TObject* Item) { return Item != nullptr && Pick(Item); }, Removed);
    FShared.WorkCount.Withdrawn(Removed.size());
    FCancelled += Removed.size();
    for (TObject* Item : Removed) SettleRemoved(Item, FAutoFreeData);
    return static_cast<std::int32_t>(Removed.size());
}

TVelmoraStatistics TVelmora2::Statistics() const {
    RequireOwnerThread("Statistics");
    TVelmoraThread::TCounts Total = FRetired;
    TVelmoraStatistics Statistics;
    for (const auto& Worker : FThreads) {
        if (!Worker) continue;
        const TVelmoraThread::TCounts Counts = Worker->Counts();
        Total += Counts;
        Statistics.Running += Counts.Busy ? 1 : 0;
        ++Statistics.Workers;
    }
    Statistics.Queued = WorkMessageQueue.Count();
    Statistics.Done = Total.Done;
    Statistics.Errors = Total.Errors + Total.MarkersLost;
    Statistics.Cancelled = FCancelled;
    return Statistics;
}

// The loop of both drains. Items come through TakeOldest: one lock per
// batch instead of a Count and a Pop per item, and the items not yet handed
// out stay at the front of the queue, so a handler that throws, calls Clear,
// or drains again finds exactly what a drain of one item per lock would have
// left. A null is skipped; every other item goes to Step, which counts a
// marker, or hands the item to its handler (HandOut, HandOutError). A
// handler that destroys the pool ends the loop at once (Step says so); one
// that throws ends it with the exception.
//
// Bounded, the loop also stops before taking the next item once it has
// handed out Limits.MaxItems objects or Limits.Deadline has passed (read
// after each handler; an error counts as handed out, like a result), unless
// what the worker queued in the same locked step as the item taken last is
// not all handed out yet (after a marker, its error and result; after an
// error, its result): that is owed to the owner in the same call.
template <bool Bounded, class TStepFn>
bool TVelmora2::Drain(TVelmoraMessageQueue& Queue, TStepFn Step, const TDrainLimits& Limits) {
    FShared.OwnerWakeUp.DrainStarting();
    std::int32_t HandedOut = 0;
    bool OutOfBudget = Bounded && Limits.MaxItems == 0;
    bool Owed = false;
    TObject* Popped = nullptr;
    while (!(Bounded && OutOfBudget && !Owed) && Queue.TakeOldest(Popped)) {
        if (Popped == nullptr) continue;
        switch (Step(Popped)) {
            case TStep::Counted: Owed = true; continue;
            // Uses up no budget; still owed while the item has parts left.
            case TStep::Dropped: Owed = Owed && FGroupReport.PartsLeft != 0; continue;
            case TStep::PoolGone: return false;
            case TStep::HandedOutMoreOwed: Owed = true; break;
            case TStep::HandedOut: Owed = false; break;
        }
        ++FHandedOut;
        if constexpr (Bounded) {
            OutOfBudget =
                ++HandedOut >= Limits.MaxItems || std::chrono::steady_clock::now() >= Limits.Deadline;
        }
    }
    return true;
}

TVelmora2::TStep TVelmora2::HandOut(TDrainGuard& Guard, THandlerSlot<TDrainHandler> Handler,
                                    bool TVelmora2::*AutoFree, TObject*& Obj) {
    const TDrainHandler& Call = *(this->*Handler);
    if (Call) {
        Guard.AutoFree = AutoFree;
        Guard.HandlerInHand = &Call;
        Call(this, Obj);
        Guard.HandlerInHand = nullptr;
        if (Guard.Pool == nullptr) {  // the handler destroyed the pool
            if (Guard.FreeInHand) FreeAndNil(Obj);
            return TStep::PoolGone;
        }
    }
    if (this->*AutoFree) FreeAndNil(Obj);
    return TStep::HandedOut;
}

TVelmora2::TStep TVelmora2::HandOutError(TDrainGuard& Guard, TObject*& Obj) {
    // The wrapper is ours alone and always goes; the item in it is the
    // handler's to keep, and otherwise freed as AutoFreeErrors says when the
    // pool owned it. If the handler throws, the item is not freed, as with
    // any object a throwing handler was given.
    const std::unique_ptr<TWorkError> Error(static_cast<TWorkError*>(std::exchange(Obj, nullptr)));
    TObject* Data = std::exchange(Error->Data, nullptr);
    const bool Owned = Error->OwnsData;
    const TStep HandedOut = Error->ResultFollows ? TStep::HandedOutMoreOwed : TStep::HandedOut;
    const TThreadErrorCallback& Call = *EThreadErrorCallback;
    if (Call) {
        Guard.AutoFree = &TVelmora2::FAutoFreeErrors;
        Guard.HandlerInHand = &Call;
        Call(this, Error->Error, Data);
        Guard.HandlerInHand = nullptr;
        if (Guard.Pool == nullptr) {
            if (Guard.FreeInHand && Owned) FreeAndNil(Data);
            return TStep::PoolGone;
        }
        if (FAutoFreeErrors && Owned) FreeAndNil(Data);
    } else if (Owned) {
        FreeAndNil(Data);  // no handler any more: dropped
    }
    return HandedOut;
}

template <bool Bounded>
bool TVelmora2::DrainMessages(const TDrainLimits& Limits) {
    TDrainGuard Guard(*this);
    try {
        if (!Drain<Bounded>(
                MessageQueue, [&](TObject*& Item) { return HandOutMessage(Guard, Item); }, Limits))
            return false;
        return Guard.Outer != nullptr || !GroupCallbacksDue() || RunGroupCallbacks(Guard);
    } catch (...) {
        WakeForGroupsAfterThrow(Guard);
        throw;
    }
}

template <bool Bounded>
bool TVelmora2::DrainResults(const TDrainLimits& Limits) {
    TDrainGuard Guard(*this);
    // Declared after the guard, so that it hands back what it holds while
    // the guard can still tell whether the pool is alive.
    TMarkerReturns Returns([&Guard](TProgress* const* Markers, std::size_t Count) noexcept {
        if (Guard.SpareMarkers != nullptr) {
            Guard.SpareMarkers->Give(Markers, Count);
        } else {
            for (std::size_t I = 0; I < Count; ++I) delete Markers[I];
        }
    });
    FShared.WorkCount.TakeOverLostReports();
    SettleLostGroupReports();
    try {
        const bool PoolAlive = Drain<Bounded>(
            ResultMessageQueue,
            [&, Parts = TReportParts()](TObject*& Item) mutable {
                const TReportParts::TPart Part = Parts.Of(*Item);
                // What follows a grouped item's report is that item's.
                if (Part == TReportParts::Result) {
                    if (FGroupReport.PartsLeft != 0) return HandOutReportPart(Guard, Item, false);
                    return HandOut(Guard, &TVelmora2::EThreadResultsCallback, &TVelmora2::FAutoFreeResults,
                                   Item);
                }
                if (Part == TReportParts::Error) {
                    if (FGroupReport.PartsLeft != 0) return HandOutReportPart(Guard, Item, true);
                    return HandOutError(Guard, Item);
                }
                if (Part == TReportParts::GroupReport) return CountGroupReport(Guard, Item);
                FShared.WorkCount.MarkerCounted();
                // Freed as far as anyone can tell: a plain marker is only ever
                // used again as a plain marker.
                if (Part == TReportParts::PlainMarker)
                    Returns.Add(static_cast<TProgress*>(std::exchange(Item, nullptr)));
                else
                    FreeAndNil(Item);
                return TStep::Counted;
            },
            Limits);
        if (!PoolAlive) return false;
        return Guard.Outer != nullptr || !GroupCallbacksDue() || RunGroupCallbacks(Guard);
    } catch (...) {
        WakeForGroupsAfterThrow(Guard);
        throw;
    }
}

TVelmora2::TDrainLimits TVelmora2::MakeLimits(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    if (MaxItems < 0)
        throw std::invalid_argument("TVelmora2: a bounded drain's MaxItems is negative (" +
                                    std::to_string(MaxItems) + ")");
    if (TimeBudget < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2: a bounded drain's TimeBudget is negative");
    return {MaxItems, std::chrono::steady_clock::now() + TimeBudget};
}

bool TVelmora2::DrainBoth() { return DrainMessages<false>({}) && DrainResults<false>({}); }

void TVelmora2::CheckIncomingMessages() {
    RequireOwnerThread("CheckIncomingMessages");
    DrainMessages<false>({});
}

void TVelmora2::CheckIncomingResults() {
    RequireOwnerThread("CheckIncomingResults");
    DrainResults<false>({});
}

bool TVelmora2::CheckIncomingMessages(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    RequireOwnerThread("CheckIncomingMessages");
    const TDrainLimits Limits = MakeLimits(MaxItems, TimeBudget);
    // A pool destroyed by a handler must not be touched again.
    return DrainMessages<true>(Limits) && MessageQueue.Count() > 0;
}

bool TVelmora2::CheckIncomingResults(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    RequireOwnerThread("CheckIncomingResults");
    const TDrainLimits Limits = MakeLimits(MaxItems, TimeBudget);
    return DrainResults<true>(Limits) && ResultMessageQueue.Count() > 0;
}

void TVelmora2::SetWakeUpCallback(TWakeUpCallback Value) {
    RequireOwnerThread("SetWakeUpCallback");
    FShared.OwnerWakeUp.SetHook(std::move(Value));
}

TWaitResult TVelmora2::WaitForIncoming(std::chrono::nanoseconds Timeout) {
    return WaitForIncoming(Timeout, std::chrono::nanoseconds::zero());
}

TWaitResult TVelmora2::WaitForIncoming(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger) {
    RequireOwnerThread("WaitForIncoming");
    if (Linger < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2: WaitForIncoming's Linger is negative (" +
                                    std::to_string(Linger.count()) + " ns)");
    const bool Arrived = FShared.OwnerWakeUp.Wait(Timeout, Linger, [this] {
        // Group callbacks due (a cancel settled a group) want a drain too,
        // unless a drain is running, whose end calls them.
        return MessageQueue.Count() > 0 || ResultMessageQueue.Count() > 0 ||
               (GroupCallbacksDue() && FDrains == nullptr);
    });
    return Arrived ? wrArrived : wrTimedOut;
}

}  // namespace velmora
