// A randomized, seeded, time-bounded soak of typed tasks and coroutines.
// Round after round, a pool with two workers runs a mix of:
//
// - fire-and-forget coroutines that await several tasks in sequence: on the
//   pool, in a group of the round, or in a group the coroutine's frame owns;
// - tasks submitted with a continuation, on the pool or in a group, some
//   with typed progress (every value, or the latest);
// - tasks that throw, that run for a while watching Cancelled(), and that
//   queue follow-up tasks through their TTaskContext;
//
// while the owner, between bounded and full drains, cancels everything,
// withdraws tasks a seeded predicate picks, clears the queues, cancels a
// group, destroys a group's handle, stops and starts the pool, and in some
// rounds destroys the pool mid-flight (between drains, or from inside a
// continuation or a coroutine). Continuations also use the pool: they queue
// more work, cancel, withdraw, clear, destroy a group, drain again, or throw
// out of the drain. The settings of raw items (markers, the AutoFree flags,
// an error handler or none) change from round to round.
//
// Every task has a record, indexed by its ID, every coroutine and group one
// too, so that the test fails when:
//
// - a continuation, a progress callback or a coroutine's resumption runs on
//   a worker, outside a drain, twice, after its task's pool or group handle
//   went, or (a coroutine) after its frame was destroyed;
// - a continuation sees what its task did not make: a value from a task that
//   threw or never ran, a withdrawn task not cancelled, a task of a cancelled
//   group settling with a value after the cancel; progress out of order,
//   after the continuation, or (for a task that was not cancelled) short of
//   what the task sent;
// - a group's finished callback comes before every task of it settled;
// - the worker callback or a handler of raw items is given a task, or
//   WorkLeft() falls below zero;
// - at the end of a round, a task neither settled exactly once nor has a
//   documented reason not to: refused when queued (a finished or cancelled
//   group, a cancelled parent), its group's handle destroyed, or its pool
//   destroyed first; and then its continuation did not run;
// - something a task held outlives it: its work's and its continuation's
//   captures, its value, the frame of the coroutine awaiting it (counted, and
//   none may be alive at the end of a round, nor right after a pool went);
//   or a value or frame is destroyed on a worker, or a frame is destroyed
//   unresumed without its pool or its task's group handle gone.
//
// VELMORA_SOAK_SECONDS (default 2) and VELMORA_SOAK_SEED (fixed unless
// given) as SoakSettings.h says; a failure names the seed and the round. A
// replay starts from the same choices, but the threads interleave anew, and
// what continuations choose follows what they meet.
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include "SoakSettings.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using test::Mix;

constexpr std::int32_t NoGroup = -1;
constexpr std::int32_t TaskCapacity = 3000;
constexpr std::int32_t GroupCapacity = 160;
constexpr std::int32_t CoroutineCapacity = 400;
constexpr std::int32_t MaxDepth = 2;  // generations of follow-up tasks
constexpr std::chrono::microseconds LongWork{150};

// The first failure is reported and ends the run; later ones keep quiet, as
// one fault tends to cause a flood of others. Workers may report too.
struct TFailures {
    std::uint64_t Seed = 0;
    std::atomic<std::int32_t> Round{0};
    std::atomic<bool> Broken{false};

    void Fail(const std::string& What, std::int32_t ID = -1) {
        if (Broken.exchange(true)) return;
        ADD_FAILURE() << What << (ID >= 0 ? " (task " + std::to_string(ID) + ")" : std::string())
                      << "; round " << Round.load() << ", replay with VELMORA_SOAK_SEED=" << Seed;
    }
};

enum class TKind : std::uint8_t { Plain, Progress, Awaited, FollowUp };

// What became of one task. Fields a worker writes (or a worker-made record's
// fields, which the owner may scan at any time) are atomic; the rest is the
// owner's.
struct TTaskRecord {
    std::atomic<TKind> Kind{TKind::Plain};
    std::atomic<std::int32_t> Group{NoGroup};
    std::atomic<std::int32_t> Depth{0};
    std::atomic<bool> Queued{false};   // Submit, Async or TTaskContext::Submit took it
    std::atomic<bool> Refused{false};  // ... refused it: never queued
    std::atomic<std::int32_t> Ran{0};  // calls of its work
    std::atomic<bool> Threw{false};
    std::atomic<std::int32_t> ProgressSent{0};  // the last value sent
    std::atomic<std::int32_t> WorkFreed{0};     // its work's capture destroyed
    std::atomic<std::int32_t> ThenFreed{0};     // its continuation's capture destroyed
    // Owner's.
    std::int32_t Settled = 0;
    bool Withdrawn = false;
    TProgressDelivery Delivery = TProgressDelivery::Every;
    std::int32_t ProgressSeen = 0;
    std::int32_t LastProgress = 0;
};

struct TGroupRecord {
    std::unique_ptr<TWorkGroup> Owned;  // the round's groups; null for a frame's own
    TWorkGroup* Handle = nullptr;       // null once its handle is gone
    bool Local = false;                 // owned by a coroutine's frame
    bool CancelCalled = false;
    bool HandleGone = false;
    std::int32_t FinishedCalls = 0;
};

struct TCoroutineRecord {
    std::int32_t Steps = 0;
    std::int32_t Awaiting = -1;  // the task it is suspended on
    bool Ended = false;          // ran to its end, or TTaskCancelled ended it
    bool DestroyedSuspended = false;
    std::atomic<std::int32_t> FramesDestroyed{0};
};

// Counted kinds: none may be alive at the end of a round.
template <class TTag>
struct TAlive {
    static inline std::atomic<std::int64_t> Count{0};
};
struct TValueTag {};
struct TFrameTag {};
struct TCaptureTag {};

struct TStats {
    std::int64_t Rounds = 0, Tasks = 0, FollowUps = 0, Refused = 0, Values = 0, Errors = 0, Cancelled = 0;
    std::int64_t ExcusedByPool = 0, ExcusedByGroup = 0, Withdrawn = 0, CancelAlls = 0, Clears = 0;
    std::int64_t GroupCancels = 0, GroupsDestroyed = 0, PoolsDestroyed = 0, Restarts = 0, Throws = 0;
    std::int64_t Coroutines = 0, CoroutinesDone = 0, CoroutinesCancelled = 0, FramesDropped = 0;
    std::int64_t ProgressValues = 0, NestedDrains = 0;
};

class TRound;

// What a task's value is: move-only, counted, and destroyed on the owner's
// thread only (in the outcome, or with its task).
class TSoakValue {
public:
    TSoakValue(TRound& ARound, std::int32_t AID);
    ~TSoakValue();
    TSoakValue(const TSoakValue&) = delete;
    TSoakValue& operator=(const TSoakValue&) = delete;
    TRound& Round;
    const std::int32_t ID;
};
using TValue = std::unique_ptr<TSoakValue>;

// What a task's work and continuation capture: counted, and destroyed on the
// owner's thread, but for a follow-up task its worker could not queue.
class TCapture {
public:
    TCapture(TRound& ARound, std::int32_t AID, bool AOfWork);
    ~TCapture();
    TCapture(const TCapture&) = delete;
    TCapture& operator=(const TCapture&) = delete;

private:
    TRound& Round;
    const std::int32_t ID;
    const bool OfWork;
};

// A coroutine's local: counts frames, and notes how its frame went.
class TFrameMark {
public:
    TFrameMark(TRound& ARound, std::int32_t AIndex);
    ~TFrameMark();
    TFrameMark(const TFrameMark&) = delete;
    TFrameMark& operator=(const TFrameMark&) = delete;

private:
    TRound& Round;
    const std::int32_t Index;
};

class TSoakError : public std::runtime_error {
public:
    explicit TSoakError(std::int32_t AID) : std::runtime_error("task failed"), ID(AID) {}
    std::int32_t ID;
};
// What a continuation throws out of the drain.
class TThenThrew : public std::runtime_error {
public:
    TThenThrew() : std::runtime_error("continuation threw") {}
};

// The work of a task. Each one notes where it lives, so that the Withdraw
// predicate, which sees the task, can tell which task it is: the task holds
// its work, so the nearest work at or after the task's address is its own.
class TSoakWork {
public:
    TSoakWork(TRound& ARound, std::int32_t AID);
    TSoakWork(TSoakWork&& Other) noexcept;
    ~TSoakWork();
    TSoakWork& operator=(TSoakWork&&) = delete;
    TValue operator()(TTaskContext& Task);

protected:
    TRound* Round;
    std::int32_t ID;
    std::unique_ptr<TCapture> Capture;
};
class TSoakProgressWork : public TSoakWork {
public:
    using TSoakWork::TSoakWork;
    TValue operator()(TProgressContext<std::int32_t>& Task);
};

class TSoakThen {
public:
    TSoakThen(TRound& ARound, std::int32_t AID);
    void operator()(TOutcome<TValue> Outcome);

private:
    TRound* Round;
    std::int32_t ID;
    std::unique_ptr<TCapture> Capture;
};

TFireAndForget RunCoroutine(TRound& Round, std::int32_t Index);

class TRound {
public:
    TRound(TFailures& AFailures, TStats& AStats, std::uint64_t ASeed, bool ADestroyMidFlight)
        : Failures(AFailures),
          Stats(AStats),
          Seed(ASeed),
          Random(ASeed),
          DestroyMidFlight(ADestroyMidFlight),
          Tasks(new TTaskRecord[TaskCapacity]),
          Groups(new TGroupRecord[GroupCapacity]),
          Coroutines(new TCoroutineRecord[CoroutineCapacity]) {}
    TRound(const TRound&) = delete;
    TRound& operator=(const TRound&) = delete;
    ~TRound() {
        // What holds the records' users goes before the records.
        Pool.reset();
        for (std::int32_t G = 0; G < OpenedGroups; ++G) Groups[G].Owned.reset();
    }

    void Fail(const std::string& What, std::int32_t ID = -1) { Failures.Fail(What, ID); }
    bool Broken() const { return Failures.Broken.load(); }
    bool OnOwner() const { return std::this_thread::get_id() == Owner; }

    void Run();

    // --- records

    std::int32_t NewTask(TKind Kind, std::int32_t Group, std::int32_t Depth) {
        const std::int32_t ID = Issued.fetch_add(1);
        if (ID >= TaskCapacity) return -1;
        TTaskRecord& Record = Tasks[ID];
        Record.Kind.store(Kind);
        Record.Group.store(Group);
        Record.Depth.store(Depth);
        return ID;
    }
    std::int32_t UsedTasks() const { return std::min(Issued.load(), TaskCapacity); }
    bool NearlyFull() const { return Issued.load() + 200 >= TaskCapacity; }

    void Register(const void* Work, std::int32_t ID) {
        const std::lock_guard Lock(RegistryLock);
        Registry[Work] = ID;
    }
    void Unregister(const void* Work) {
        const std::lock_guard Lock(RegistryLock);
        Registry.erase(Work);
    }
    // The task whose object starts at Item (see TSoakWork).
    std::int32_t TaskAt(const TObject& Item) {
        const std::lock_guard Lock(RegistryLock);
        const auto Found = Registry.lower_bound(static_cast<const void*>(&Item));
        if (Found == Registry.end() ||
            static_cast<const char*>(Found->first) - reinterpret_cast<const char*>(&Item) > 1024)
            return -1;
        return Found->second;
    }

    // --- on the workers

    template <class TContext>
    TValue RunWork(std::int32_t ID, TContext& Task) {
        TTaskRecord& Record = Tasks[ID];
        if (OnOwner()) Fail("a task's work ran on the owner's thread", ID);
        if (Record.Ran.fetch_add(1) != 0) Fail("a task's work ran twice", ID);
        if (Record.Refused.load()) Fail("the work of a task that was refused ran", ID);
        if constexpr (std::is_same_v<TContext, TProgressContext<std::int32_t>>) {
            const auto Steps = static_cast<std::int32_t>(1 + Mix(Seed, ID, 5) % 24);
            const bool GiveUp = Mix(Seed, ID, 6) % 2 == 0;
            for (std::int32_t Step = 1; Step <= Steps; ++Step) {
                if (GiveUp && Task.Cancelled()) break;
                Task.Progress(Step);
                Record.ProgressSent.store(Step);
            }
        }
        if (Mix(Seed, ID, 1) % 100 < 22 && Record.Depth.load() < MaxDepth) {
            const auto Count = static_cast<std::int32_t>(1 + Mix(Seed, ID, 2) % 2);
            for (std::int32_t I = 0; I < Count; ++I) QueueFollowUp(Task, ID);
        }
        if (Mix(Seed, ID, 3) % 100 < 20) {
            const auto Until = Clock::now() + LongWork;
            while (!Task.Cancelled() && Clock::now() < Until) {
            }
        }
        if (Mix(Seed, ID, 4) % 100 < 15) {
            Record.Threw.store(true);
            throw TSoakError(ID);
        }
        return std::make_unique<TSoakValue>(*this, ID);
    }

    void QueueFollowUp(TTaskContext& Task, std::int32_t Parent) {
        const TTaskRecord& Of = Tasks[Parent];
        const std::int32_t ID = NewTask(TKind::FollowUp, Of.Group.load(), Of.Depth.load() + 1);
        if (ID < 0) return;
        bool Queued = false;
        try {
            Queued = Task.Submit(TSoakWork(*this, ID), TSoakThen(*this, ID));
        } catch (const std::exception& E) {
            Fail(std::string("TTaskContext::Submit threw: ") + E.what(), ID);
        }
        // Refused once the parent is cancelled; then nothing of it may run.
        (Queued ? Tasks[ID].Queued : Tasks[ID].Refused).store(true);
        if (!Queued && !Task.Cancelled()) Fail("TTaskContext::Submit refused a task of a running parent", ID);
    }

    // --- on the owner's thread

    // Every continuation's and coroutine resumption's checks: where and when
    // it runs, once, and that it sees what its task made.
    void Arrive(std::int32_t ID, char How, std::int32_t Got, const char* What) {
        TTaskRecord& Record = Tasks[ID];
        const std::string Of(What);
        if (!OnOwner()) {
            Fail(Of + " ran on a worker", ID);
            return;
        }
        if (!InDrain) Fail(Of + " ran outside a drain", ID);
        if (PoolGone) Fail(Of + " ran after its pool was destroyed", ID);
        const std::int32_t Group = Record.Group.load();
        if (Group != NoGroup && Groups[Group].HandleGone)
            Fail(Of + " ran after its group's handle was destroyed", ID);
        if (++Record.Settled > 1) Fail(Of + " ran twice", ID);
        if (Record.Refused.load()) Fail(Of + " ran for a task that was never queued", ID);
        switch (How) {
            case 'v':
                ++Stats.Values;
                if (Record.Ran.load() != 1 || Record.Threw.load() || Got != ID)
                    Fail(Of + " got a value its task did not make", ID);
                break;
            case 'e':
                ++Stats.Errors;
                if (Record.Ran.load() != 1 || !Record.Threw.load() || Got != ID)
                    Fail(Of + " got an error its task did not throw", ID);
                break;
            default:
                ++Stats.Cancelled;
                if (Record.Withdrawn && Record.Ran.load() != 0) Fail("a withdrawn task ran", ID);
                break;
        }
        if (Record.Withdrawn && How != 'c') Fail(Of + " of a withdrawn task did not see it cancelled", ID);
        if (Group != NoGroup && Groups[Group].CancelCalled && How != 'c')
            Fail(Of + " of a task of a cancelled group saw a value or an error after the cancel", ID);
        if (Record.Kind.load() == TKind::Progress && How != 'c') {
            const std::int32_t Sent = Record.ProgressSent.load();
            const bool Complete = Record.Delivery == TProgressDelivery::Every ? Record.ProgressSeen == Sent
                                                                              : Record.LastProgress == Sent;
            if (!Complete) Fail("a task that was not cancelled settled before all its progress arrived", ID);
        }
    }

    void OnProgress(std::int32_t ID, std::int32_t Value) {
        TTaskRecord& Record = Tasks[ID];
        ++Stats.ProgressValues;
        if (!OnOwner()) {
            Fail("progress arrived on a worker", ID);
            return;
        }
        if (!InDrain) Fail("progress arrived outside a drain", ID);
        if (Record.Settled != 0) Fail("progress arrived after the continuation", ID);
        const std::int32_t Group = Record.Group.load();
        if (Group != NoGroup && Groups[Group].HandleGone)
            Fail("progress arrived after its group's handle was destroyed", ID);
        const bool InOrder = Record.Delivery == TProgressDelivery::Every ? Value == Record.LastProgress + 1
                                                                         : Value > Record.LastProgress;
        if (!InOrder) Fail("progress arrived out of order, or with a gap", ID);
        Record.LastProgress = Value;
        ++Record.ProgressSeen;
    }

    // A continuation has settled its task: sometimes it uses the pool.
    void AfterContinuation(std::int32_t ID) {
        if (Pool == nullptr) return;
        if (DestroyInThen) {
            DestroyPool();
            return;
        }
        if (Winding) return;
        const auto Roll = Mix(Seed, ID, 9) % 1000;
        if (Roll < 40) {
            SubmitTask(false);
        } else if (Roll < 55) {
            StartCoroutine();
        } else if (Roll < 62) {
            CancelEverything();
        } else if (Roll < 68) {
            CancelGroup();
        } else if (Roll < 72) {
            DestroyGroup();
        } else if (Roll < 80) {
            ++Stats.Throws;
            throw TThenThrew();
        } else if (Roll < 86) {
            WithdrawSome();
        } else if (Roll < 89) {
            ++Stats.Clears;
            Pool->Clear();
        } else if (Roll < 100 && NestedDrains < 2) {
            // A drain inside the drain: what it settles is still inside one.
            ++NestedDrains;
            ++Stats.NestedDrains;
            Drain(true);
            --NestedDrains;
        }
    }

    void OnFinished(std::int32_t Group) {
        TGroupRecord& G = Groups[Group];
        if (!InDrain) Fail("a group's finished callback ran outside a drain");
        if (++G.FinishedCalls > 1) Fail("a group's finished callback came twice");
        // Its tasks settle before its callbacks of the same drain.
        for (std::int32_t ID = 0; ID < UsedTasks(); ++ID) {
            const TTaskRecord& Record = Tasks[ID];
            if (Record.Group.load() == Group && Record.Queued.load() && Record.Settled == 0) {
                Fail("a group finished before a task of it settled", ID);
                break;
            }
        }
        if (!G.Local && !Winding && Random() % 8 == 0) DestroyGroup(Group);
    }

    std::int32_t OpenGroup(TWorkGroup* Local) {
        if (OpenedGroups == GroupCapacity || Pool == nullptr) return NoGroup;
        const std::int32_t Index = OpenedGroups++;
        TGroupRecord& G = Groups[Index];
        if (Local == nullptr) {
            G.Owned = std::make_unique<TWorkGroup>(*Pool);
            Local = G.Owned.get();
        } else {
            G.Local = true;
        }
        G.Handle = Local;
        Local->SetOnFinished([this, Index](TWorkGroup&) { OnFinished(Index); });
        return Index;
    }

    // A live group of the round's own (not a frame's), or NoGroup.
    std::int32_t PickGroup() {
        std::int32_t Live[GroupCapacity];
        std::int32_t Count = 0;
        for (std::int32_t G = 0; G < OpenedGroups; ++G)
            if (!Groups[G].Local && Groups[G].Handle != nullptr) Live[Count++] = G;
        return Count == 0 ? NoGroup : Live[Random() % static_cast<std::uint64_t>(Count)];
    }

    void SubmitTask(bool WithProgress) {
        if (Pool == nullptr || NearlyFull()) return;
        const std::int32_t Group = Random() % 2 == 0 ? PickGroup() : NoGroup;
        const std::int32_t ID = NewTask(WithProgress ? TKind::Progress : TKind::Plain, Group, 0);
        if (ID < 0) return;
        TTaskRecord& Record = Tasks[ID];
        ++Stats.Tasks;
        bool Queued = false;
        try {
            if (WithProgress) {
                Record.Delivery = Random() % 2 == 0 ? TProgressDelivery::Every : TProgressDelivery::Latest;
                TProgressTo<std::int32_t> To{[this, ID](std::int32_t Value) { OnProgress(ID, Value); },
                                             Record.Delivery};
                Queued = Group == NoGroup ? Submit(*Pool, TSoakProgressWork(*this, ID), std::move(To),
                                                   TSoakThen(*this, ID))
                                          : Submit(*Groups[Group].Handle, TSoakProgressWork(*this, ID),
                                                   std::move(To), TSoakThen(*this, ID));
            } else {
                Queued = Group == NoGroup
                             ? Submit(*Pool, TSoakWork(*this, ID), TSoakThen(*this, ID))
                             : Submit(*Groups[Group].Handle, TSoakWork(*this, ID), TSoakThen(*this, ID));
            }
        } catch (const std::logic_error&) {
            // Documented: a finished or cancelled group takes no more work.
            RefusedBy(Group, ID);
            return;
        }
        if (!Queued) Fail("Submit refused a task", ID);
        Record.Queued.store(Queued);
    }

    void RefusedBy(std::int32_t Group, std::int32_t ID) {
        ++Stats.Refused;
        Tasks[ID].Refused.store(true);
        const TWorkGroup* Handle = Group != NoGroup ? Groups[Group].Handle : nullptr;
        if (Handle == nullptr || !(Handle->Finished() || Handle->Cancelled()))
            Fail("a task was refused by a group that had neither finished nor been cancelled", ID);
    }

    void StartCoroutine() {
        if (Pool == nullptr || NearlyFull() || CoroutinesStarted == CoroutineCapacity) return;
        const std::int32_t Index = CoroutinesStarted++;
        Coroutines[Index].Steps = static_cast<std::int32_t>(2 + Random() % 3);
        ++Stats.Coroutines;
        RunCoroutine(*this, Index);
    }

    void CancelEverything() {
        ++Stats.CancelAlls;
        Pool->CancelAll();
    }
    void CancelGroup() {
        // Any live group, a frame's own included.
        std::int32_t Live[GroupCapacity];
        std::int32_t Count = 0;
        for (std::int32_t G = 0; G < OpenedGroups; ++G)
            if (Groups[G].Handle != nullptr) Live[Count++] = G;
        if (Count == 0) return;
        TGroupRecord& G = Groups[Live[Random() % static_cast<std::uint64_t>(Count)]];
        ++Stats.GroupCancels;
        G.CancelCalled = true;  // before: the cancel's own settling sees it
        G.Handle->Cancel();
    }
    void DestroyGroup(std::int32_t Index = NoGroup) {
        if (Index == NoGroup) Index = PickGroup();
        if (Index == NoGroup || Groups[Index].Handle == nullptr) return;
        ++Stats.GroupsDestroyed;
        TGroupRecord& G = Groups[Index];
        G.HandleGone = true;  // before: what it frees checks it
        G.Handle = nullptr;
        G.Owned.reset();
    }
    void WithdrawSome() {
        const std::uint64_t Salt = Random();
        std::int32_t Picked = 0;
        const std::int32_t Removed = Pool->Withdraw([&](const TObject& Item) {
            const std::int32_t ID = TaskAt(Item);
            if (ID < 0) {
                Fail("the Withdraw predicate saw an object that is not a task of the soak");
                return false;
            }
            if (Mix(Salt, ID, 20) % 3 != 0) return false;
            Tasks[ID].Withdrawn = true;
            ++Picked;
            return true;
        });
        if (Removed != Picked) Fail("Withdraw removed other than what its predicate picked");
        Stats.Withdrawn += Removed;
    }
    void DestroyPool() {
        ++Stats.PoolsDestroyed;
        PoolGone = true;  // before: what it frees checks it
        Pool.reset();
    }

    // Both drains, bounded or not, as an owner's loop would: inside InDrain.
    // A continuation's exception leaves the drain, and the loop goes on.
    void Drain(bool Bounded) {
        const bool Outer = std::exchange(InDrain, true);
        const auto MaxItems = static_cast<std::int32_t>(Random() % 9);  // 0 included
        const std::chrono::microseconds Budget(Random() % 300);
        try {
            if (Pool != nullptr) {
                if (Bounded)
                    Pool->CheckIncomingMessages(MaxItems, Budget);
                else
                    Pool->CheckIncomingMessages();
            }
            if (Pool != nullptr) {
                if (Bounded)
                    Pool->CheckIncomingResults(MaxItems, Budget);
                else
                    Pool->CheckIncomingResults();
            }
        } catch (const TThenThrew&) {
        } catch (const std::exception& E) {
            Fail(std::string("a drain threw: ") + E.what());
        }
        InDrain = Outer;
        if (Pool != nullptr && Pool->WorkLeft() < 0) Fail("WorkLeft() fell below zero");
    }

    bool Resolved(std::int32_t& First) const {
        for (std::int32_t ID = 0; ID < UsedTasks(); ++ID) {
            const TTaskRecord& Record = Tasks[ID];
            const std::int32_t Group = Record.Group.load();
            const bool GroupGone = Group != NoGroup && Groups[Group].HandleGone;
            if (Record.Settled == 1 || Record.Refused.load() || (GroupGone && Record.WorkFreed.load() == 1))
                continue;
            First = ID;
            return false;
        }
        for (std::int32_t C = 0; C < CoroutinesStarted; ++C) {
            if (Coroutines[C].FramesDestroyed.load() == 0) {
                First = -2 - C;
                return false;
            }
        }
        return true;
    }
    std::string Describe(std::int32_t First) const {
        if (First <= -2) {
            const TCoroutineRecord& Co = Coroutines[-2 - First];
            return "coroutine " + std::to_string(-2 - First) + " awaiting task " +
                   std::to_string(Co.Awaiting);
        }
        const TTaskRecord& R = Tasks[First];
        return "task " + std::to_string(First) + ": kind " + std::to_string(static_cast<int>(R.Kind.load())) +
               ", group " + std::to_string(R.Group.load()) + ", queued " + std::to_string(R.Queued.load()) +
               ", ran " + std::to_string(R.Ran.load()) + ", withdrawn " + std::to_string(R.Withdrawn) +
               ", work freed " + std::to_string(R.WorkFreed.load());
    }

    // Everything a task holds goes with it: once nothing can settle any more
    // (the pool gone), nothing counted may be alive.
    void ExpectNothingAlive(const char* When) {
        if (TAlive<TValueTag>::Count.load() != 0) Fail(std::string("a value outlived its task ") + When);
        if (TAlive<TFrameTag>::Count.load() != 0) Fail(std::string("a coroutine frame was leaked ") + When);
        if (TAlive<TCaptureTag>::Count.load() != 0)
            Fail(std::string("a capture of a work or a continuation outlived its task ") + When);
    }

    void CheckEnd();

    TFailures& Failures;
    TStats& Stats;
    const std::uint64_t Seed;
    std::mt19937_64 Random;
    const bool DestroyMidFlight;
    const std::thread::id Owner = std::this_thread::get_id();

    std::unique_ptr<TTaskRecord[]> Tasks;
    std::atomic<std::int32_t> Issued{0};
    std::unique_ptr<TGroupRecord[]> Groups;
    std::int32_t OpenedGroups = 0;
    std::unique_ptr<TCoroutineRecord[]> Coroutines;
    std::int32_t CoroutinesStarted = 0;

    std::mutex RegistryLock;
    std::map<const void*, std::int32_t> Registry;

    bool InDrain = false;
    std::int32_t NestedDrains = 0;
    bool Winding = false;        // the round's end: continuations queue nothing more
    bool DestroyInThen = false;  // the next continuation or resumption destroys the pool
    bool PoolGone = false;       // destroyed mid-flight: what had not settled never will
    // Last, so that it goes first.
    std::unique_ptr<TVelmora2> Pool;
};

// --- the counted objects

TSoakValue::TSoakValue(TRound& ARound, std::int32_t AID) : Round(ARound), ID(AID) {
    TAlive<TValueTag>::Count.fetch_add(1);
}
TSoakValue::~TSoakValue() {
    if (!Round.OnOwner()) Round.Fail("a task's value was destroyed on a worker", ID);
    TAlive<TValueTag>::Count.fetch_sub(1);
}

TCapture::TCapture(TRound& ARound, std::int32_t AID, bool AOfWork) : Round(ARound), ID(AID), OfWork(AOfWork) {
    TAlive<TCaptureTag>::Count.fetch_add(1);
}
TCapture::~TCapture() {
    TTaskRecord& Record = Round.Tasks[ID];
    // A follow-up task its worker could not queue goes on that worker.
    if (!Round.OnOwner() && (Record.Kind.load() != TKind::FollowUp || Record.Queued.load()))
        Round.Fail("a task's capture was destroyed on a worker", ID);
    (OfWork ? Record.WorkFreed : Record.ThenFreed).fetch_add(1);
    TAlive<TCaptureTag>::Count.fetch_sub(1);
}

TFrameMark::TFrameMark(TRound& ARound, std::int32_t AIndex) : Round(ARound), Index(AIndex) {
    TAlive<TFrameTag>::Count.fetch_add(1);
}
TFrameMark::~TFrameMark() {
    TCoroutineRecord& Co = Round.Coroutines[Index];
    if (!Round.OnOwner()) Round.Fail("a coroutine's frame was destroyed on a worker");
    if (Co.FramesDestroyed.fetch_add(1) != 0) Round.Fail("a coroutine's frame was destroyed twice");
    if (!Co.Ended) {
        // Destroyed while suspended: only when the awaited task's pool or
        // group handle went first.
        Co.DestroyedSuspended = true;
        ++Round.Stats.FramesDropped;
        const std::int32_t Group = Co.Awaiting >= 0 ? Round.Tasks[Co.Awaiting].Group.load() : NoGroup;
        if (!Round.PoolGone && !(Group != NoGroup && Round.Groups[Group].HandleGone))
            Round.Fail("a suspended coroutine was destroyed while its task's pool and group lived",
                       Co.Awaiting);
    }
    TAlive<TFrameTag>::Count.fetch_sub(1);
}

// --- work and continuation

TSoakWork::TSoakWork(TRound& ARound, std::int32_t AID)
    : Round(&ARound), ID(AID), Capture(std::make_unique<TCapture>(ARound, AID, true)) {
    Round->Register(this, ID);
}
TSoakWork::TSoakWork(TSoakWork&& Other) noexcept
    : Round(Other.Round), ID(Other.ID), Capture(std::move(Other.Capture)) {
    Round->Register(this, ID);
}
TSoakWork::~TSoakWork() { Round->Unregister(this); }
TValue TSoakWork::operator()(TTaskContext& Task) { return Round->RunWork(ID, Task); }
TValue TSoakProgressWork::operator()(TProgressContext<std::int32_t>& Task) {
    return Round->RunWork(ID, Task);
}

TSoakThen::TSoakThen(TRound& ARound, std::int32_t AID)
    : Round(&ARound), ID(AID), Capture(std::make_unique<TCapture>(ARound, AID, false)) {}

void TSoakThen::operator()(TOutcome<TValue> Outcome) {
    char How = 'c';
    std::int32_t Got = -1;
    if (Outcome.HasValue()) {
        How = 'v';
        const TValue Value = std::move(Outcome).Get();
        Got = Value ? Value->ID : -1;
    } else if (Outcome.Failed()) {
        How = 'e';
        try {
            std::rethrow_exception(Outcome.Error());
        } catch (const TSoakError& Error) {
            Got = Error.ID;
        } catch (...) {
        }
    } else if (!Outcome.Cancelled()) {
        Round->Fail("an outcome is neither a value, an error nor cancelled", ID);
    }
    Round->Arrive(ID, How, Got, "a continuation");
    Round->AfterContinuation(ID);
}

// --- coroutines

// Awaits its steps in sequence: on the pool, in a group of the round, or in
// a group of its own frame, made for the step (a group that finished takes
// no more work, so each step makes a new one). A step may also queue a
// sibling in the frame's group that nobody awaits: it goes, settled or not,
// with the group, which goes with the step, or with the frame when that is
// destroyed unresumed.
TFireAndForget RunCoroutine(TRound& Round, std::int32_t Index) {
    const TFrameMark Mark(Round, Index);
    TCoroutineRecord& Co = Round.Coroutines[Index];
    for (std::int32_t Step = 0; Step < Co.Steps; ++Step) {
        if (Round.Pool == nullptr || Round.NearlyFull()) break;
        // 0: a group of the round; 1: the frame's group; 2: the pool, with a
        // sibling in the frame's group; 3: a group of the round, likewise;
        // 4: the pool.
        const auto Where = Mix(Round.Seed, Index * 8 + Step, 30) % 5;
        std::unique_ptr<TWorkGroup> Own;
        std::int32_t OwnIndex = NoGroup;
        if (Where >= 1 && Where <= 3) {
            Own = std::make_unique<TWorkGroup>(*Round.Pool);
            OwnIndex = Round.OpenGroup(Own.get());
            if (OwnIndex == NoGroup) Own.reset();
        }
        // The frame's group is noted gone before it goes.
        struct TOwnGone {
            TRound& Round;
            std::int32_t Index;
            std::unique_ptr<TWorkGroup>& Own;
            ~TOwnGone() {
                if (!Own) return;
                Round.Groups[Index].HandleGone = true;
                Round.Groups[Index].Handle = nullptr;
                Own.reset();
            }
        } OwnGone{Round, OwnIndex, Own};
        const std::int32_t Group = Where == 1                 ? OwnIndex
                                   : Where == 0 || Where == 3 ? Round.PickGroup()
                                                              : NoGroup;
        if (Own && (Where != 1 || Mix(Round.Seed, Index * 8 + Step, 31) % 2 == 0)) {
            const std::int32_t Sibling = Round.NewTask(TKind::Plain, OwnIndex, 0);
            if (Sibling >= 0) {
                ++Round.Stats.Tasks;
                Round.Tasks[Sibling].Queued.store(
                    Submit(*Own, TSoakWork(Round, Sibling), TSoakThen(Round, Sibling)));
            }
        }
        const std::int32_t ID = Round.NewTask(TKind::Awaited, Group, 0);
        if (ID < 0) break;
        ++Round.Stats.Tasks;
        Co.Awaiting = ID;
        TWorkGroup* const Target = Group != NoGroup ? Round.Groups[Group].Handle : nullptr;
        Round.Tasks[ID].Queued.store(true);
        try {
            TValue Value;
            // The work goes as an argument: a callable with something to
            // destroy may not stand in the co_await itself (Coroutine.h).
            const auto Run = [](TTaskContext& Task, TSoakWork& Work) { return Work(Task); };
            if (Target != nullptr)
                Value = co_await Async(*Target, Run, TSoakWork(Round, ID));
            else
                Value = co_await Async(*Round.Pool, Run, TSoakWork(Round, ID));
            if (Co.FramesDestroyed.load() != 0)
                Round.Fail("a coroutine was resumed after its frame went", ID);
            Round.Arrive(ID, 'v', Value ? Value->ID : -1, "a coroutine's resumption");
        } catch (const TTaskCancelled&) {
            Round.Arrive(ID, 'c', -1, "a coroutine's resumption");
            if (Mix(Round.Seed, ID, 32) % 2 == 0) {
                // Left uncaught: ends the coroutine quietly.
                Co.Ended = true;
                ++Round.Stats.CoroutinesCancelled;
                throw;
            }
        } catch (const TSoakError& Error) {
            Round.Arrive(ID, 'e', Error.ID, "a coroutine's resumption");
        } catch (const std::logic_error&) {
            // Thrown by the await itself, at once: the group had finished or
            // was cancelled.
            Round.Tasks[ID].Queued.store(false);
            Round.RefusedBy(Group, ID);
        } catch (const std::exception& E) {
            Round.Fail(std::string("a coroutine's await threw: ") + E.what(), ID);
        }
        Co.Awaiting = -1;
        if (Round.DestroyInThen && Round.Pool != nullptr) {
            Round.DestroyPool();
            break;
        }
    }
    Co.Ended = true;
    ++Round.Stats.CoroutinesDone;
}

// --- a round

void TRound::Run() {
    Pool = std::make_unique<TVelmora2>();
    Pool->SetThreadCount(tcManual);
    Pool->SetThreadCountManual(2);
    // The settings of raw items are nothing to tasks, whatever they are; nor
    // is a task ever handed to the worker callback or a handler.
    Pool->SetReportProgress(Random() % 4 != 0);
    Pool->SetAutoFreeData(Random() % 2 == 0);
    Pool->SetAutoFreeResults(Random() % 2 == 0);
    Pool->SetThreadWorkerCallback([this](TVelmoraThread*, TObject*, TObject*&, TObject*&) {
        Fail("the worker callback was given a task");
    });
    Pool->SetThreadResultsCallback(
        [this](TObject*, TObject*&) { Fail("the results handler was given a task"); });
    Pool->SetThreadMessage(
        [this](TObject*, TObject*&) { Fail("the message handler was given a task's note"); });
    Pool->SetThreadDroppedCallback(
        [this](TObject*, TObject*&) { Fail("the dropped handler was given a task"); });
    if (Random() % 2 == 0) {
        Pool->SetThreadErrorCallback([this](TObject*, const std::exception_ptr&, TObject*&) {
            Fail("the error handler was given a task's exception");
        });
    }
    if (Random() % 4 != 0) Pool->Start();
    const auto Steps = static_cast<std::int32_t>(40 + Random() % 40);
    const std::int32_t DestroyAt = DestroyMidFlight ? static_cast<std::int32_t>(Random() % Steps) : -1;
    for (std::int32_t Step = 0; Step < Steps && Pool != nullptr && !Broken(); ++Step) {
        if (Step == DestroyAt) {
            // Between drains, or from inside the next continuation.
            if (Random() % 2 == 0) {
                DestroyPool();
                break;
            }
            DestroyInThen = true;
        }
        switch (Random() % 24) {
            case 0:
            case 1:
            case 2: SubmitTask(false); break;
            case 3: SubmitTask(true); break;
            case 4:
            case 5:
            case 6: StartCoroutine(); break;
            case 7:
            case 8:
            case 9: Drain(true); break;
            case 10: Drain(false); break;
            case 11:
                if (Pool->WaitForIncoming(std::chrono::milliseconds(1)) == wrArrived) Drain(true);
                break;
            case 12: CancelEverything(); break;
            case 13:
            case 14: WithdrawSome(); break;
            case 15:
                if (Random() % 3 == 0) {
                    ++Stats.Clears;
                    Pool->Clear();
                }
                break;
            case 16: CancelGroup(); break;
            case 17: DestroyGroup(); break;
            case 18:
                if (OpenGroup(nullptr) == NoGroup) DestroyGroup();
                break;
            case 19:
                if (Random() % 4 == 0) {
                    ++Stats.Restarts;
                    Pool->Stop();
                    if (Random() % 2 == 0) Drain(false);  // may destroy the pool
                    if (Pool != nullptr) Pool->Start();
                }
                break;
            default: break;  // the workers get ahead
        }
    }
    if (Pool != nullptr && DestroyInThen) {
        // No continuation came: the pool goes now.
        DestroyPool();
    }

    if (Pool != nullptr) {
        // The round winds down: drain, when woken, until every task has
        // settled or has a documented reason not to, and every coroutine has
        // ended.
        Winding = true;
        Pool->Start();
        const test::TDeadline GiveUp;
        std::int32_t First = 0;
        // Without markers the work count falls only on Clear.
        const bool Counted = Pool->ReportProgress();
        while (!Broken() && Pool != nullptr && !(Resolved(First) && (Pool->WorkFinished() || !Counted))) {
            if (GiveUp.Passed()) {
                Fail("the round did not settle: " +
                     (Resolved(First) ? std::string("WorkLeft() is ") + std::to_string(Pool->WorkLeft())
                                      : Describe(First)));
                break;
            }
            // Whatever is still owed wakes the owner: a report on its way, or
            // a removed task due to settle.
            if (Pool->WaitForIncoming(std::chrono::seconds(2)) == wrTimedOut && !Resolved(First)) {
                Fail("nothing woke the owner while this was owed: " + Describe(First));
                break;
            }
            Drain(false);
        }
        Pool.reset();  // nothing is owed any more
    } else {
        // The pool went mid-flight: nothing it held may be left.
        ExpectNothingAlive("once its pool was destroyed");
    }
    for (std::int32_t G = 0; G < OpenedGroups; ++G) {
        TGroupRecord& Group = Groups[G];
        if (Group.Handle == nullptr) continue;
        if (Group.Handle->Pool() != nullptr) Fail("a group still names its destroyed pool");
        Group.Handle = nullptr;
        Group.Owned.reset();
    }
    CheckEnd();
}

void TRound::CheckEnd() {
    ExpectNothingAlive("at the end of a round");
    for (std::int32_t ID = 0; ID < UsedTasks() && !Broken(); ++ID) {
        const TTaskRecord& Record = Tasks[ID];
        if (Record.Kind.load() == TKind::FollowUp) ++Stats.FollowUps;
        if (Record.WorkFreed.load() != 1) Fail("a task's work was not destroyed exactly once", ID);
        const bool HasThen = Record.Kind.load() != TKind::Awaited;
        if (HasThen && Record.ThenFreed.load() != 1)
            Fail("a task's continuation was not destroyed exactly once", ID);
        if (Record.Settled == 1) continue;
        if (Record.Refused.load()) {
            if (Record.Kind.load() == TKind::FollowUp) ++Stats.Refused;  // the owner's were counted
            continue;
        }
        // Not settled: documented only when its group's handle, or its pool,
        // went first.
        const std::int32_t Group = Record.Group.load();
        if (Group != NoGroup && Groups[Group].HandleGone && !PoolGone) {
            ++Stats.ExcusedByGroup;
        } else if (PoolGone) {
            ++Stats.ExcusedByPool;
        } else {
            Fail("a task never settled, with its pool and group alive to the end", ID);
        }
    }
    for (std::int32_t C = 0; C < CoroutinesStarted && !Broken(); ++C) {
        const TCoroutineRecord& Co = Coroutines[C];
        if (Co.FramesDestroyed.load() != 1) Fail("a coroutine's frame was not destroyed exactly once");
        if (Co.DestroyedSuspended && Co.Awaiting >= 0 && Tasks[Co.Awaiting].Settled != 0)
            Fail("a coroutine was destroyed unresumed after its task settled", Co.Awaiting);
    }
}

TEST(TaskSoak, EveryContinuationAndCoroutineEndsOnceOnTheOwnerInsideADrainOrIsDroppedForAReason) {
    const test::TSoakSettings Settings = test::ReadSoakSettings("task soak", 20261215, 2.0);
    TFailures Failures;
    Failures.Seed = Settings.Seed;
    TStats Stats;
    const auto Deadline = Clock::now() + std::chrono::duration<double>(Settings.Seconds);
    std::int32_t Round = 0;
    // At least a few rounds, whatever the time given.
    while ((Clock::now() < Deadline || Round < 4) && !Failures.Broken.load()) {
        Failures.Round.store(Round);
        const std::uint64_t RoundSeed = Mix(Settings.Seed, Round, 99);
        TRound(Failures, Stats, RoundSeed, RoundSeed % 3 == 0).Run();
        ++Round;
        ++Stats.Rounds;
    }
    std::printf(
        "task soak: %lld rounds, %lld tasks and %lld follow-ups (%lld values, %lld errors, %lld cancelled, "
        "%lld refused, %lld dropped with their pool, %lld with their group), %lld progress values; %lld "
        "coroutines "
        "(%lld ran to the end, %lld ended by a cancel, %lld frames destroyed unresumed); %lld cancel-alls, "
        "%lld withdrawn, %lld clears, %lld group cancels, %lld groups destroyed, %lld pools destroyed "
        "mid-flight, %lld restarts, %lld continuations threw, %lld drains inside continuations\n",
        static_cast<long long>(Stats.Rounds), static_cast<long long>(Stats.Tasks),
        static_cast<long long>(Stats.FollowUps), static_cast<long long>(Stats.Values),
        static_cast<long long>(Stats.Errors), static_cast<long long>(Stats.Cancelled),
        static_cast<long long>(Stats.Refused), static_cast<long long>(Stats.ExcusedByPool),
        static_cast<long long>(Stats.ExcusedByGroup), static_cast<long long>(Stats.ProgressValues),
        static_cast<long long>(Stats.Coroutines), static_cast<long long>(Stats.CoroutinesDone),
        static_cast<long long>(Stats.CoroutinesCancelled), static_cast<long long>(Stats.FramesDropped),
        static_cast<long long>(Stats.CancelAlls), static_cast<long long>(Stats.Withdrawn),
        static_cast<long long>(Stats.Clears), static_cast<long long>(Stats.GroupCancels),
        static_cast<long long>(Stats.GroupsDestroyed), static_cast<long long>(Stats.PoolsDestroyed),
        static_cast<long long>(Stats.Restarts), static_cast<long long>(Stats.Throws),
        static_cast<long long>(Stats.NestedDrains));
}

}  // namespace
}  // namespace velmora
