#include <velmora/pool/Velmora2.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <velmora/platform/ProcessorCount.h>

namespace velmora {
namespace {

bool IsProgressMarker(const TObject& Obj) {
    // The workers' own markers, and a drain's run of results of one class,
    // are answered without a dynamic_cast.
    const std::type_info* Type = &typeid(Obj);
    if (Type == &typeid(TProgress)) return true;
    thread_local const std::type_info* LastNonMarker = nullptr;
    if (Type == LastNonMarker) return false;
    if (dynamic_cast<const TProgress*>(&Obj) != nullptr) return true;
    LastNonMarker = Type;
    return false;
}
bool IsAnyObject(const TObject&) { return true; }

}  // namespace

TVelmora2::TVelmora2(TComponent* AOwner) : TComponent(AOwner) {}

// Every drain sets one up on its stack, so that a handler may destroy the
// pool: the destructor tells each drain in progress, which then returns
// without touching the pool again.
struct TVelmora2::TDrainGuard {
    TDrainGuard(TVelmora2& APool, bool TVelmora2::*AAutoFree)
        : Pool(&APool), Outer(APool.FDrains), AutoFree(AAutoFree), SpareMarkers(&APool.FSpareMarkers) {
        APool.FDrains = this;
    }
    ~TDrainGuard() {
        if (Pool != nullptr) Pool->FDrains = Outer;
    }
    TDrainGuard(const TDrainGuard&) = delete;
    TDrainGuard& operator=(const TDrainGuard&) = delete;

    // Called by the pool's destructor.
    void PoolDestroyed() noexcept {
        FreeInHand = Pool->*AutoFree;
        Pool = nullptr;
        SpareMarkers = nullptr;
    }

    TVelmora2* Pool;             // null once the pool is destroyed
    TDrainGuard* Outer;          // the drain this one runs inside, or null
    bool TVelmora2::*AutoFree;   // the AutoFree flag of this drain's objects
    bool FreeInHand = true;      // that flag as it was when the pool was destroyed
    TMarkerStock* SpareMarkers;  // the pool's, null once it is destroyed
};

TVelmora2::~TVelmora2() {
    for (TDrainGuard* Drain = FDrains; Drain != nullptr;) {
        TDrainGuard* Outer = Drain->Outer;
        Drain->PoolDestroyed();
        Drain = Outer;
    }
    // A worker of this pool cannot wait for itself: it is let go instead.
    TVelmoraThread* Self = TVelmoraThread::Current();
    if (std::none_of(FThreads.begin(), FThreads.end(), [Self](const auto& W) { return W.get() == Self; }))
        Self = nullptr;

    // Clear first so that workers find no more work, then stop them; what they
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
    Settings.SpareMarkers = &FSpareMarkers;
    Settings.OwnerWakeUp = &FOwnerWakeUp;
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
    for (auto& Worker : FThreads) Worker = std::make_unique<TVelmoraThread>(Settings);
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
        Worker.reset();
    }
    FThreads.clear();
}

bool TVelmora2::AddWork(TObject* Data) {
    RequireOwnerThread("AddWork");
    // A null would be counted but never reported done.
    if (Data == nullptr) return false;
    WorkMessageQueue.Add(Data);
    ++FWorkToDo;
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
}

void TVelmora2::ClearQueues() noexcept {
    if (!FReportProgress) {
        WorkMessageQueue.Clear();
        MessageQueue.Clear();
        ResultMessageQueue.Clear();
        FWorkToDo = 0;
        return;
    }
    // Each counted item is either still in the work queue or has been (or
    // will be) answered by exactly one marker; removing either settles it.
    // Counting as the items go out keeps this exact while workers race us.
    const std::uint64_t Unqueued = static_cast<std::uint64_t>(WorkMessageQueue.ClearCounting(IsAnyObject));
    MessageQueue.Clear();
    const std::uint64_t Markers =
        static_cast<std::uint64_t>(ResultMessageQueue.ClearCounting(IsProgressMarker));
    FWorkToDo -= Unqueued + Markers;
}

// The loop of both drains. Items come through TakeForDrain: one lock per
// batch instead of a Count and a Pop per item, and the items not yet handed
// out stay at the front of the queue, so a handler that throws, calls Clear,
// or drains again finds exactly what a drain of one item per lock would have
// left. Per item: a null is skipped; TakeMarker(Item) may take the item over
// (the result drain counts its markers there) and returns true then; every
// other item goes to the handler, if one is set, and is then freed as the
// drain's AutoFree flag says, read anew for every item. A handler that
// destroys the pool ends the loop at once (the object in hand is freed as the
// flag was at destruction); one that throws ends it with the exception, its
// object unfreed.
//
// Bounded, the loop also stops before taking the next item once it has
// handed out Limits.MaxItems objects or Limits.Deadline has passed (read
// after each handler), unless the item it took last was a marker: the
// marker's result is queued right behind it, in the same locked step, and is
// owed to the owner in the same call.
template <bool Bounded, class TTakeMarker>
bool TVelmora2::Drain(TDrainGuard& Guard, TVelmoraMessageQueue& Queue, TDrainHandler TVelmora2::*Handler,
                      TTakeMarker TakeMarker, const TDrainLimits& Limits) {
    FOwnerWakeUp.DrainStarting();
    std::int32_t HandedOut = 0;
    bool OutOfBudget = Bounded && Limits.MaxItems == 0;
    bool ResultOwed = false;
    TObject* Popped = nullptr;
    while (!(Bounded && OutOfBudget && !ResultOwed) && Queue.TakeForDrain(Popped)) {
        if (Popped == nullptr) continue;
        if (TakeMarker(Popped)) {
            ResultOwed = true;
            continue;
        }
        ResultOwed = false;
        if (this->*Handler) {
            (this->*Handler)(this, Popped);
            if (Guard.Pool == nullptr) {  // the handler destroyed the pool
                if (Guard.FreeInHand) FreeAndNil(Popped);
                return false;
            }
        }
        if (this->*Guard.AutoFree) FreeAndNil(Popped);
        if constexpr (Bounded) {
            OutOfBudget =
                ++HandedOut >= Limits.MaxItems || std::chrono::steady_clock::now() >= Limits.Deadline;
        }
    }
    return true;
}

template <bool Bounded>
bool TVelmora2::DrainMessages(const TDrainLimits& Limits) {
    TDrainGuard Guard(*this, &TVelmora2::FAutoFreeMessages);
    return Drain<Bounded>(
        Guard, MessageQueue, &TVelmora2::EThreadMessage, [](TObject*&) { return false; }, Limits);
}

template <bool Bounded>
bool TVelmora2::DrainResults(const TDrainLimits& Limits) {
    TDrainGuard Guard(*this, &TVelmora2::FAutoFreeResults);
    // Declared after the guard, so that it hands back what it holds while
    // the guard can still tell whether the pool is alive.
    TMarkerReturns Returns([&Guard](TProgress* const* Markers, std::size_t Count) noexcept {
        if (Guard.SpareMarkers != nullptr) {
            Guard.SpareMarkers->Give(Markers, Count);
        } else {
            for (std::size_t I = 0; I < Count; ++I) delete Markers[I];
        }
    });
    return Drain<Bounded>(
        Guard, ResultMessageQueue, &TVelmora2::EThreadResultsCallback,
        [&](TObject*& Item) {
            if (!IsProgressMarker(*Item)) return false;
            --FWorkToDo;
            // Freed as far as anyone can tell: a plain marker is only ever
            // used again as a plain marker.
            if (typeid(*Item) == typeid(TProgress))
                Returns.Add(static_cast<TProgress*>(std::exchange(Item, nullptr)));
            else
                FreeAndNil(Item);
            return true;
        },
        Limits);
}

TVelmora2::TDrainLimits TVelmora2::MakeLimits(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    if (MaxItems < 0)
        throw std::invalid_argument("TVelmora2: a bounded drain's MaxItems is negative (" +
                                    std::to_string(MaxItems) + ")");
    if (TimeBudget < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2: a bounded drain's TimeBudget is negative");
    return {MaxItems, std::chrono::steady_clock::now() + TimeBudget};
}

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
    FOwnerWakeUp.SetHook(std::move(Value));
}

TWaitResult TVelmora2::WaitForIncoming(std::chrono::nanoseconds Timeout) {
    RequireOwnerThread("WaitForIncoming");
    const bool Arrived = FOwnerWakeUp.Wait(
        Timeout, [this] { return MessageQueue.Count() > 0 || ResultMessageQueue.Count() > 0; });
    return Arrived ? wrArrived : wrTimedOut;
}

}  // namespace velmora
