#include <velmora/pool/Velmora2.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <velmora/platform/ProcessorCount.h>
#include <velmora/pool/internal/DrainGuard.h>
#include <velmora/pool/internal/EntrySieve.h>
#include <velmora/pool/internal/WorkError.h>

namespace velmora {
namespace {

bool IsProgressMarker(const TObject& Obj) {
    return &typeid(Obj) == &typeid(TProgress) || dynamic_cast<const TProgress*>(&Obj) != nullptr;
}

// What one result drain meets in the result queue. A type_info comparison
// may compare names, so the common cases are answered by address: a plain
// marker, a run of results of one class (the last class seen that was
// neither a marker nor an error nor an entry), and a run of reports of one
// kind of entry.
class TReportParts {
public:
    enum TPart : std::uint8_t { PlainMarker, OtherMarker, Report, Error, Result };

    TPart Of(TObject& Obj, TWorkEntry*& Entry) noexcept {
        const std::type_info* Type = &typeid(Obj);
        if (Type == &typeid(TProgress)) return PlainMarker;
        if (Type == FLastResult) return Result;
        if ((Entry = FEntries.AsEntry(Obj)) != nullptr) return Report;
        if (*Type == typeid(TWorkError)) return Error;
        if (dynamic_cast<const TProgress*>(&Obj) != nullptr) return OtherMarker;
        FLastResult = Type;
        return Result;
    }

private:
    const std::type_info* FLastResult = nullptr;
    TEntrySieve<TWorkEntry> FEntries;
};

}  // namespace

TEntryHost& EntryHostOf(TVelmora2& Pool) noexcept { return Pool; }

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
        KeepRunningHandler(*Drain);
        Drain->PoolDestroyed();
        Drain = Outer;
    }
    // A worker of this pool cannot wait for itself: it is let go instead.
    TVelmoraThread* Self = TVelmoraThread::Current();
    if (std::none_of(FThreads.begin(), FThreads.end(), [Self](const auto& W) { return W.get() == Self; }))
        Self = nullptr;

    // The scopes first: what of them is out counts as cancelled now (their
    // running entries see Cancelled()), and no callback of theirs runs
    // again. They stay kept until the workers are gone. What is due is
    // abandoned.
    FScopes.PoolGone();
    FDue.Clear();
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

bool TVelmora2::AddEntry(std::unique_ptr<TWorkEntry> Entry, const char* Operation) {
    RequireOwnerThread(Operation);
    if (!Entry) return false;
    QueueEntry(*Entry);
    static_cast<void>(Entry.release());  // queued: the pool's now
    return true;
}

void TVelmora2::QueueEntry(TWorkEntry& Entry) {
    WorkMessageQueue.Add(&Entry);
    FShared.WorkCount.Added();
}

void TVelmora2::Clear() {
    RequireOwnerThread("Clear");
    ClearQueues();
    WakeForDue();
}

void TVelmora2::ClearQueues() noexcept {
    // Counting as the items go out keeps the count exact while workers race
    // us, whatever the settings were when each item ran (see TWorkCount).
    // Plain objects are freed under the queue's lock; entries are only
    // unlinked there, and settle (or are abandoned) once it is let go, since
    // what an entry holds (a coroutine's frame) may do anything when it goes.
    TEntryList Removed;
    TEntrySieve<TWorkEntry> Entries;
    std::uint64_t Unqueued = 0;
    WorkMessageQueue.RemoveAll([&](TObject* Item) noexcept {
        ++Unqueued;
        if (TWorkEntry* Entry = Entries.AsEntry(*Item))
            Removed.Append(Entry);
        else
            delete Item;
    });
    MessageQueue.Clear();
    std::uint64_t Markers = 0;
    ResultMessageQueue.RemoveAll([&](TObject* Item) noexcept {
        if (TWorkEntry* Entry = Entries.AsEntry(*Item)) {
            if (Entry->FCountsForPool) ++Markers;
            Removed.Append(Entry);
            return;
        }
        if (IsProgressMarker(*Item)) ++Markers;
        delete Item;
    });
    // What was left of the report being handed out is gone.
    FReport.Left = 0;
    if (TWorkScope* const Scope = std::exchange(FReport.Scope, nullptr)) FScopes.Unpin(*Scope);
    const std::uint64_t Lost = TakeOverLostReports();
    FShared.WorkCount.SettledOnClear(Unqueued, Markers, Lost);
    while (TWorkEntry* const Entry = Removed.TakeFirst()) SettleRemoved(Entry, true);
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
    WakeForDue();
    return Removed;
}

std::int32_t TVelmora2::Withdraw(const std::function<bool(const TObject& Data)>& Pick) {
    RequireOwnerThread("Withdraw");
    if (!Pick) throw std::invalid_argument("TVelmora2::Withdraw: Pick is not set");
    std::uint64_t TakenBefore = 0;
    // Pick sees a carried item as it was added, not the entry carrying it.
    TEntrySieve<TWorkEntry> Entries;
    const std::int32_t Removed = WithdrawWhere(
        [&Pick, &Entries](const TObject* Item) {
            const TWorkEntry* Entry = Entries.AsEntry(*Item);
            return Pick(Entry != nullptr && Entry->Item() != nullptr ? *Entry->Item() : *Item);
        },
        TakenBefore);
    WakeForDue();
    return Removed;
}

std::int32_t TVelmora2::RemoveQueued(const TWorkScope& Scope) {
    std::uint64_t TakenBefore = 0;
    TEntrySieve<TWorkEntry> Entries;
    return WithdrawWhere(
        [&Scope, &Entries](const TObject* Item) {
            const TWorkEntry* Entry = Entries.AsEntry(*Item);
            return Entry != nullptr && Entry->Scope() == &Scope;
        },
        TakenBefore);
}

std::int32_t TVelmora2::WithdrawWhere(const std::function<bool(const TObject*)>& Pick,
                                      std::uint64_t& TakenBefore) {
    std::vector<TObject*> Removed;
    // Nulls are nobody's work: never counted, never picked.
    TakenBefore =
        WorkMessageQueue.RemoveIf([&Pick](TObject* Item) { return Item != nullptr && Pick(Item); }, Removed);
    FShared.WorkCount.Withdrawn(Removed.size());
    FCancelled += Removed.size();
    TEntrySieve<TWorkEntry> Entries;
    for (TObject* Item : Removed) {
        if (TWorkEntry* Entry = Entries.AsEntry(*Item))
            SettleRemoved(Entry, FAutoFreeData);
        else if (FAutoFreeData)
            delete Item;
    }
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

// Settling. Every entry settles here, once, whatever the cause: its report
// reached a result drain; it was removed from the work queue, or its report
// from the result queue; its report was lost; its turn on the list of due
// entries came. First the entry itself (its Settle, the application's code,
// with its scope current), then its item in its scope: so a scope counts an
// entry settled only once that entry's own Settle has run, which may still
// add to the scope. A stopped entry (alone, or with its scope) settles as
// cancelled, and in its scope as it settled itself, even when its Settle
// stopped the scope meanwhile.
//
// An entry whose Settle calls out settles inside a drain only: outside one
// (Guard null) it goes on the list of due entries, for the end of the next
// outermost drain. It is abandoned (destroyed without Settle, its item
// still settling in its scope) when its scope settles entries no more, and
// while the pool is being destroyed (its scope settled everything out when
// the destructor began).
TVelmora2::TStep TVelmora2::Settle(TDrainGuard* Guard, std::unique_ptr<TWorkEntry> Entry, TSettled How) {
    if (FDestroying) return TStep::Dropped;
    TWorkScope* const Scope = Entry->Scope();
    if (Entry->StopRequested()) How = TSettled::Cancelled;
    TStep Step = TStep::Counted;
    if (Entry->FTable->Settle != nullptr && (Scope == nullptr || Scope->SettlesEntries())) {
        if (Guard == nullptr) {
            Entry->FOutcome = How;
            FDue.Append(Entry.release());
            return Step;
        }
        // The scope is pinned while it is current, so the entry's Settle
        // may let the scope's handle go.
        const TCurrentScope Current(*Guard, FCurrentScope, FScopes, Scope);
        try {
            Entry->FTable->Settle(*Entry, How, TOwnerCall(Guard->PoolAlive));
        } catch (...) {
            if (Guard->PoolAlive && Scope != nullptr) SettleInScope(*Scope, How);
            throw;
        }
        if (!Guard->PoolAlive) return TStep::PoolGone;
        Step = TStep::HandedOut;
    }
    if (Scope != nullptr) SettleInScope(*Scope, How);
    return Step;
}

void TVelmora2::SettleInScope(TWorkScope& Scope, TSettled How) noexcept {
    Scope.EntrySettled(How);
    FScopes.Touched(Scope);
}

void TVelmora2::SettleRemoved(TWorkEntry* Removed, bool FreeItem) noexcept {
    std::unique_ptr<TWorkEntry> Entry(Removed);
    if (!FreeItem) static_cast<void>(Entry->ReleaseItem());  // the application's
    static_cast<void>(Settle(nullptr, std::move(Entry), TSettled::Cancelled));
}

void TVelmora2::ScopeClosed(const TWorkScope& Scope) noexcept {
    // Unlinked first, settled once the list is whole again: abandoning an
    // entry runs what it holds (a coroutine's frame), which may close
    // another scope and come back here.
    FDue.RemoveIf(
        [&Scope](const TWorkEntry& Entry) { return Entry.Scope() == &Scope; },
        [this](TWorkEntry* Entry) noexcept {
            static_cast<void>(Settle(nullptr, std::unique_ptr<TWorkEntry>(Entry), TSettled::Cancelled));
        });
}

std::uint64_t TVelmora2::TakeOverLostReports() noexcept {
    // The count first, then the entries (internal/LostReports.h). An entry
    // that carried an item lost its result; one that ran itself holds what
    // it made.
    const TLostReports::TTaken Lost = FShared.LostReports.TakeAll();
    for (TWorkEntry* Next = Lost.Entries; Next != nullptr;) {
        std::unique_ptr<TWorkEntry> Entry(std::exchange(Next, TEntryLink::Next(*Next)));
        const TSettled How = Entry->FOutcome;
        static_cast<void>(Settle(nullptr, std::move(Entry), How));
    }
    return Lost.Markers;
}

void TVelmora2::WakeForDue() noexcept {
    // Inside a drain, the outermost one settles what is due when it ends.
    if (AnythingDue() && FDrains == nullptr) FShared.OwnerWakeUp.Arrived();
}

bool TVelmora2::EndOutermostDrain(TDrainGuard& Guard, TDrainBudget& Budget) {
    if (Guard.Outer != nullptr) return true;  // the outermost drain does it
    while (!(Budget.Bounded && Budget.Spent)) {
        // Off the list before it settles: Settle may run a drain, or
        // destroy the pool.
        std::unique_ptr<TWorkEntry> Due(FDue.TakeFirst());
        if (!Due) break;
        const TSettled How = Due->FOutcome;
        const TStep Step = Settle(&Guard, std::move(Due), How);
        if (Step == TStep::PoolGone) return false;
        if (Step != TStep::HandedOut) continue;
        ++FHandedOut;
        Budget.Spend();
    }
    // The scopes' callbacks after their due entries, so that a scope's
    // callbacks come after those entries have settled.
    if (!FScopes.RunDue(TOwnerCall(Guard.PoolAlive))) return false;
    // What the budget left waits for the next drain: make sure one comes.
    if (!FDue.Empty()) FShared.OwnerWakeUp.Arrived();
    return true;
}

// The loop of every drain. Items come through TakeOldest: one lock per
// batch instead of a Count and a Pop per item, and the items not yet handed
// out stay at the front of the queue, so a handler that throws, calls Clear,
// or drains again finds exactly what a drain of one item per lock would have
// left. A null is skipped; every other item goes to Step, which counts a
// marker, settles an entry, or hands the item to its handler (HandOut,
// HandOutError). A handler that destroys the pool ends the loop at once
// (Step says so); one that throws ends it with the exception.
//
// Bounded, the loop also stops before taking the next item once the budget
// is spent (its objects handed out, or its deadline passed, read after each
// handler; an error counts as handed out, like a result), unless what the
// worker queued in the same locked step as the item taken last is not all
// handed out yet (after a marker or a report, its error and result; after an
// error, its result): that is owed to the owner in the same call.
template <bool Bounded, class TStepFn>
bool TVelmora2::Drain(TVelmoraMessageQueue& Queue, TStepFn Step, TDrainBudget& Budget) {
    FShared.OwnerWakeUp.DrainStarting();
    bool Owed = false;
    TObject* Popped = nullptr;
    while (!(Bounded && Budget.Spent && !Owed) && Queue.TakeOldest(Popped)) {
        if (Popped == nullptr) continue;
        switch (Step(Popped)) {
            case TStep::Counted: Owed = true; continue;
            // Uses up no budget; still owed while the report has parts left.
            case TStep::Dropped: Owed = Owed && FReport.Left != 0; continue;
            case TStep::PoolGone: return false;
            case TStep::HandedOutMoreOwed: Owed = true; break;
            case TStep::HandedOut: Owed = false; break;
        }
        ++FHandedOut;
        if constexpr (Bounded) Budget.Spend();
    }
    return true;
}

TVelmora2::TStep TVelmora2::HandOut(TDrainGuard& Guard, THandlerSlot<TDrainHandler> Handler,
                                    bool TVelmora2::*AutoFree, TObject*& Obj) {
    const TDrainHandler& Call = *(this->*Handler);
    if (Call) {
        Guard.AutoFree = &(this->*AutoFree);
        Guard.HandlerInHand = &Call;
        Call(this, Obj);
        Guard.HandlerInHand = nullptr;
        if (!Guard.PoolAlive) {  // the handler destroyed the pool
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
        Guard.AutoFree = &FAutoFreeErrors;
        Guard.HandlerInHand = &Call;
        Call(this, Error->Error, Data);
        Guard.HandlerInHand = nullptr;
        if (!Guard.PoolAlive) {
            if (Guard.FreeInHand && Owned) FreeAndNil(Data);
            return TStep::PoolGone;
        }
        if (FAutoFreeErrors && Owned) FreeAndNil(Data);
    } else if (Owned) {
        FreeAndNil(Data);  // no handler any more: dropped
    }
    return HandedOut;
}

TVelmora2::TStep TVelmora2::Drop(TDrainGuard& Guard, bool TVelmora2::*AutoFree, TObject*& Obj) {
    if (Obj == nullptr) return TStep::Dropped;
    // The pool owns what it never handed out: freed, unless the flag leaves
    // it to the application and the application said where it goes.
    if (this->*AutoFree || !*EThreadDroppedCallback) {
        FreeAndNil(Obj);
        return TStep::Dropped;
    }
    return HandOut(Guard, &TVelmora2::EThreadDroppedCallback, AutoFree, Obj) == TStep::PoolGone
               ? TStep::PoolGone
               : TStep::Dropped;
}

// A message sent while a worker ran an entry with a scope, or an entry that
// delivers itself. The scope is looked up by id: a message may outlive it.
// What the scope no longer wants is dropped: a carried message as its flag
// says, one that delivers itself unread.
TVelmora2::TStep TVelmora2::TakeMessageEntry(TDrainGuard& Guard, TMessageEntry* Message) {
    const std::unique_ptr<TMessageEntry> Entry(Message);
    TWorkScope* const Scope = Entry->FScopeId != 0 ? FScopes.Find(Entry->FScopeId) : nullptr;
    const bool Wanted = Entry->FScopeId == 0 || (Scope != nullptr && Scope->OutputWanted());
    const TCurrentScope Current(Guard, FCurrentScope, FScopes, Scope);
    if (Entry->FTable->Deliver == nullptr) {
        TObject* Carried = Entry->ReleaseMessage();
        return Wanted ? HandOut(Guard, &TVelmora2::EThreadMessage, &TVelmora2::FAutoFreeMessages, Carried)
                      : Drop(Guard, &TVelmora2::FAutoFreeMessages, Carried);
    }
    if (!Wanted) return TStep::Dropped;  // freed unread
    Entry->FTable->Deliver(*Entry, TOwnerCall(Guard.PoolAlive));
    return Guard.PoolAlive ? TStep::HandedOut : TStep::PoolGone;
}

// An entry as its item's report: it counts for the pool when it stands for
// a marker, settles (Settle), and has the parts behind it handed out as its
// scope's, the scope pinned until the last of them.
TVelmora2::TStep TVelmora2::TakeReport(TDrainGuard& Guard, TWorkEntry* Report) {
    std::unique_ptr<TWorkEntry> Entry(Report);
    if (Entry->FCountsForPool) FShared.WorkCount.MarkerCounted();
    if (Entry->FPartsFollowing != 0) {
        if (TWorkScope* const Before = std::exchange(FReport.Scope, Entry->Scope())) FScopes.Unpin(*Before);
        FReport.Left = Entry->FPartsFollowing;
        if (FReport.Scope != nullptr) FScopes.Pin(*FReport.Scope);
    }
    const TSettled How = Entry->FOutcome;
    return Settle(&Guard, std::move(Entry), How);
}

TVelmora2::TStep TVelmora2::TakeReportPart(TDrainGuard& Guard, TObject*& Obj, bool IsError) {
    TWorkScope* const Scope = FReport.Scope;
    const bool Last = --FReport.Left == 0;
    if (Last) FReport.Scope = nullptr;
    // The last part lets the scope go once it is handed out, even when the
    // handler throws; not once the pool is gone.
    struct TUnpin {
        TVelmora2& Pool;
        const TDrainGuard& Guard;
        TWorkScope* Scope;
        ~TUnpin() {
            if (Scope != nullptr && Guard.PoolAlive) Pool.FScopes.Unpin(*Scope);
        }
    } Unpin{*this, Guard, Last ? Scope : nullptr};
    TStep Step = TStep::Dropped;
    {
        const TCurrentScope Current(Guard, FCurrentScope, FScopes, Scope);
        if (Scope == nullptr || Scope->OutputWanted()) {
            Step = IsError ? HandOutError(Guard, Obj)
                           : HandOut(Guard, &TVelmora2::EThreadResultsCallback, &TVelmora2::FAutoFreeResults,
                                     Obj);
        } else if (!IsError) {
            Step = Drop(Guard, &TVelmora2::FAutoFreeResults, Obj);
        } else {
            const std::unique_ptr<TWorkError> Error(static_cast<TWorkError*>(std::exchange(Obj, nullptr)));
            TObject* Data = std::exchange(Error->Data, nullptr);
            // Not the pool's when it does not own it: the application's all along.
            if (Error->OwnsData) Step = Drop(Guard, &TVelmora2::FAutoFreeErrors, Data);
        }
    }
    if (Step == TStep::PoolGone) return Step;
    return Step == TStep::HandedOut && !Last ? TStep::HandedOutMoreOwed : Step;
}

template <bool Bounded>
bool TVelmora2::DrainResults(TDrainGuard& Guard, TDrainBudget& Budget) {
    // Hands back what it holds while the guard can still tell whether the
    // pool is alive.
    TMarkerReturns Returns([&Guard](TProgress* const* Markers, std::size_t Count) noexcept {
        if (Guard.SpareMarkers != nullptr) {
            Guard.SpareMarkers->Give(Markers, Count);
        } else {
            for (std::size_t I = 0; I < Count; ++I) delete Markers[I];
        }
    });
    FShared.WorkCount.ReportsLost(TakeOverLostReports());
    TReportParts Parts;
    return Drain<Bounded>(
        ResultMessageQueue,
        [&](TObject*& Item) {
            TWorkEntry* Report = nullptr;
            switch (Parts.Of(*Item, Report)) {
                case TReportParts::Result:
                    // What follows a report with parts is that item's.
                    if (FReport.Left != 0) return TakeReportPart(Guard, Item, false);
                    return HandOut(Guard, &TVelmora2::EThreadResultsCallback, &TVelmora2::FAutoFreeResults,
                                   Item);
                case TReportParts::Error:
                    if (FReport.Left != 0) return TakeReportPart(Guard, Item, true);
                    return HandOutError(Guard, Item);
                case TReportParts::Report: Item = nullptr; return TakeReport(Guard, Report);
                case TReportParts::PlainMarker:
                    // Freed as far as anyone can tell: a plain marker is only
                    // ever used again as a plain marker.
                    FShared.WorkCount.MarkerCounted();
                    Returns.Add(static_cast<TProgress*>(std::exchange(Item, nullptr)));
                    return TStep::Counted;
                case TReportParts::OtherMarker: break;
            }
            FShared.WorkCount.MarkerCounted();
            FreeAndNil(Item);
            return TStep::Counted;
        },
        Budget);
}

template <bool Bounded>
bool TVelmora2::DrainQueues(bool Messages, bool Results, TDrainBudget& Budget) {
    TDrainGuard Guard(FDrains, FCurrentScope, FShared.SpareMarkers);
    try {
        if (Messages) {
            TEntrySieve<TMessageEntry> Entries;
            const bool Alive = Drain<Bounded>(
                MessageQueue,
                [&](TObject*& Item) {
                    if (TMessageEntry* Entry = Entries.AsEntry(*Item)) {
                        Item = nullptr;
                        return TakeMessageEntry(Guard, Entry);
                    }
                    return HandOut(Guard, &TVelmora2::EThreadMessage, &TVelmora2::FAutoFreeMessages, Item);
                },
                Budget);
            if (!Alive) return false;
        }
        if (Results && !DrainResults<Bounded>(Guard, Budget)) return false;
        return EndOutermostDrain(Guard, Budget);
    } catch (...) {
        // What is still due waits for the next drain, which this makes sure
        // comes; nothing of a pool a handler destroyed is touched.
        if (Guard.PoolAlive && Guard.Outer == nullptr && AnythingDue()) FShared.OwnerWakeUp.Arrived();
        throw;
    }
}

TVelmora2::TDrainBudget TVelmora2::MakeBudget(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    if (MaxItems < 0)
        throw std::invalid_argument("TVelmora2: a bounded drain's MaxItems is negative (" +
                                    std::to_string(MaxItems) + ")");
    if (TimeBudget < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2: a bounded drain's TimeBudget is negative");
    return {true, MaxItems, std::chrono::steady_clock::now() + TimeBudget, MaxItems == 0};
}

bool TVelmora2::DrainBoth() {
    TDrainBudget Unbounded;
    return DrainQueues<false>(true, true, Unbounded);
}

void TVelmora2::CheckIncomingMessages() {
    RequireOwnerThread("CheckIncomingMessages");
    TDrainBudget Unbounded;
    DrainQueues<false>(true, false, Unbounded);
}

void TVelmora2::CheckIncomingResults() {
    RequireOwnerThread("CheckIncomingResults");
    TDrainBudget Unbounded;
    DrainQueues<false>(false, true, Unbounded);
}

// Bounded: true when something is left, queued or due. A pool destroyed by
// a handler must not be touched again (false).
bool TVelmora2::CheckIncomingMessages(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    RequireOwnerThread("CheckIncomingMessages");
    TDrainBudget Budget = MakeBudget(MaxItems, TimeBudget);
    return DrainQueues<true>(true, false, Budget) && (MessageQueue.Count() > 0 || !FDue.Empty());
}

bool TVelmora2::CheckIncomingResults(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    RequireOwnerThread("CheckIncomingResults");
    TDrainBudget Budget = MakeBudget(MaxItems, TimeBudget);
    return DrainQueues<true>(false, true, Budget) && (ResultMessageQueue.Count() > 0 || !FDue.Empty());
}

bool TVelmora2::CheckIncoming(std::int32_t MaxItems, std::chrono::nanoseconds TimeBudget) {
    RequireOwnerThread("CheckIncoming");
    TDrainBudget Budget = MakeBudget(MaxItems, TimeBudget);
    return DrainQueues<true>(true, true, Budget) &&
           (MessageQueue.Count() > 0 || ResultMessageQueue.Count() > 0 || !FDue.Empty());
}

void TVelmora2::SetWakeUpCallback(TWakeUpCallback Value) {
    RequireOwnerThread("SetWakeUpCallback");
    FShared.OwnerWakeUp.SetHook(std::move(Value));
}

TWaitResult TVelmora2::WaitForIncoming(std::chrono::nanoseconds Timeout) {
    return WaitForIncoming(Timeout, std::chrono::nanoseconds::zero());
}

void TVelmora2::WaitForArrival(std::chrono::nanoseconds Timeout) {
    static_cast<void>(WaitForIncoming(Timeout));
}

TWaitResult TVelmora2::WaitForIncoming(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger) {
    RequireOwnerThread("WaitForIncoming");
    if (Linger < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2: WaitForIncoming's Linger is negative (" +
                                    std::to_string(Linger.count()) + " ns)");
    const bool Arrived = FShared.OwnerWakeUp.Wait(Timeout, Linger, [this] {
        // What is due (a cancel settled a scope's last entries) wants a
        // drain too, unless a drain is running, whose end settles it.
        return MessageQueue.Count() > 0 || ResultMessageQueue.Count() > 0 ||
               (AnythingDue() && FDrains == nullptr);
    });
    return Arrived ? wrArrived : wrTimedOut;
}

bool TVelmora2::WaitUntilFinished(std::chrono::nanoseconds Timeout) {
    RequireOwnerThread("WaitUntilFinished");
    if (Timeout < std::chrono::nanoseconds::zero())
        throw std::invalid_argument("TVelmora2::WaitUntilFinished: Timeout is negative");
    const auto GiveUp = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (!DrainBoth()) return false;  // a handler destroyed the pool
        // Inside a drain, what is due waits for the outermost one.
        if (WorkFinished() && (!AnythingDue() || FDrains != nullptr)) return true;
        const auto Left = GiveUp - std::chrono::steady_clock::now();
        if (Left <= std::chrono::nanoseconds::zero()) return false;
        WaitForIncoming(std::chrono::duration_cast<std::chrono::nanoseconds>(Left));
    }
}

}  // namespace velmora
