// A randomized, seeded, time-bounded soak of one pool, driven from its owner
// thread while the workers run: bursts of work, Start/Stop cycles with every
// kind of worker count, Clear, both drains, and callbacks and handlers that at
// random keep their object, send messages, return nothing or throw. Every
// object that travels through the pool is counted, so at the end the test can
// prove that nothing was lost, handed out twice, leaked or freed twice.
//
// VELMORA_SOAK_SECONDS (default 3) and VELMORA_SOAK_SEED (random unless
// given) as SoakSettings.h says.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <velmora/pool/Velmora2.h>
#include "LeakCheck.h"
#include "SoakSettings.h"
#include "TestSupport.h"

namespace velmora {
namespace {

using test::TCounted;

// Per-object bookkeeping, indexed by ID, one table per kind of object.
// Sized for the run's length (about 40,000 objects of a kind a second at
// most on a fast machine); the run ends early, still checking everything, if
// one fills up.
struct TLedger {
    void Reserve(std::size_t ACapacity) {
        Capacity = ACapacity;
        Handed.reset(new std::atomic<std::int32_t>[Capacity]());
        Freed.reset(new std::atomic<std::int32_t>[Capacity]());
    }
    std::int32_t NextID() { return Issued.fetch_add(1); }
    bool Full() const { return static_cast<std::size_t>(Issued.load()) + 64 >= Capacity; }

    std::size_t Capacity = 0;
    std::unique_ptr<std::atomic<std::int32_t>[]> Handed;
    std::unique_ptr<std::atomic<std::int32_t>[]> Freed;
    std::atomic<std::int32_t> Issued{0};
};

TLedger WorkLedger, MessageLedger, ResultLedger;

// An object that reports its own destruction to its ledger.
class TTracked : public TCounted {
public:
    TTracked(TLedger& ALedger, std::int32_t AID) : TCounted(AID), Ledger(ALedger) {}
    ~TTracked() override { Ledger.Freed[static_cast<std::size_t>(ID)].fetch_add(1); }
    TLedger& Ledger;
};

// What a callback does with the object it is handed, chosen from the seed and
// the object's ID so that a replay makes the same choices.
enum class TChoice : std::uint8_t { Plain, Keep, NoResult, Messages, ThrowBefore, ThrowAfter };

TChoice Choose(std::uint64_t Seed, std::int32_t ID, std::uint32_t Salt) {
    const auto Roll = static_cast<std::uint32_t>(test::Mix(Seed, ID, Salt) % 100);
    if (Roll < 45) return TChoice::Plain;
    if (Roll < 55) return TChoice::Keep;
    if (Roll < 65) return TChoice::NoResult;
    if (Roll < 85) return TChoice::Messages;
    if (Roll < 93) return TChoice::ThrowBefore;
    return TChoice::ThrowAfter;
}

TEST(Soak, NothingIsLostDuplicatedOrLeaked) {
    const test::TSoakSettings Settings = test::ReadSoakSettings("soak", std::nullopt, 3.0);
    const std::uint64_t Seed = Settings.Seed;
    const double Seconds = Settings.Seconds;
    std::mt19937_64 Random(Seed);
    const auto Capacity = static_cast<std::size_t>(std::clamp(Seconds, 1.0, 3600.0) * 40000.0) + 65536;
    for (TLedger* Ledger : {&WorkLedger, &MessageLedger, &ResultLedger}) Ledger->Reserve(Capacity);
    // Checks at the end of the test, once the pool and what the callbacks kept are freed.
    const test::TLeakCheck Leaks("seed " + std::to_string(Seed));

    // Objects that callbacks kept; the test frees them at the end.
    std::mutex KeptLock;
    std::vector<TObject*> KeptByWorkers;  // guarded by KeptLock
    std::vector<TObject*> KeptByOwner;    // owner thread only

    auto Pool = std::make_unique<TVelmora2>();

    Pool->SetThreadWorkerCallback([&](TVelmoraThread* Thread, TObject*, TObject*& Data, TObject*& Results) {
        const std::int32_t ID = static_cast<TTracked*>(Data)->ID;
        WorkLedger.Handed[static_cast<std::size_t>(ID)].fetch_add(1);
        const TChoice Choice = Choose(Seed, ID, 1);
        auto MakeResult = [&] { Results = new TTracked(ResultLedger, ResultLedger.NextID()); };
        switch (Choice) {
            case TChoice::Plain: MakeResult(); break;
            case TChoice::Keep: {
                std::lock_guard Guard(KeptLock);
                KeptByWorkers.push_back(Data);
                Data = nullptr;
                MakeResult();
                break;
            }
            case TChoice::NoResult: break;
            case TChoice::Messages:
                for (int I = 0; I < 1 + ID % 3; ++I)
                    Thread->SendMessage(new TTracked(MessageLedger, MessageLedger.NextID()));
                MakeResult();
                break;
            case TChoice::ThrowBefore: throw std::runtime_error("worker, before the result");
            case TChoice::ThrowAfter: MakeResult(); throw std::runtime_error("worker, after the result");
        }
    });

    // Both handlers: keep some objects, throw on a few (the throwing handler
    // keeps its object: the pool does not free it).
    auto Handle = [&](TLedger& Ledger, std::uint32_t Salt, TObject*& Obj) {
        const std::int32_t ID = static_cast<TTracked*>(Obj)->ID;
        Ledger.Handed[static_cast<std::size_t>(ID)].fetch_add(1);
        switch (Choose(Seed, ID, Salt)) {
            case TChoice::Keep:
                KeptByOwner.push_back(Obj);
                Obj = nullptr;
                break;
            case TChoice::ThrowAfter: KeptByOwner.push_back(Obj); throw std::runtime_error("handler");
            default: break;
        }
    };
    Pool->SetThreadMessage([&](TObject*, TObject*& Obj) { Handle(MessageLedger, 2, Obj); });
    Pool->SetThreadResultsCallback([&](TObject*, TObject*& Obj) { Handle(ResultLedger, 3, Obj); });

    auto Drain = [&] {
        try {
            Pool->CheckIncomingMessages();
        } catch (const std::runtime_error&) {
        }
        try {
            Pool->CheckIncomingResults();
        } catch (const std::runtime_error&) {
        }
    };
    // A quiet point: no worker runs and both drains found their queues empty.
    // Every item taken by a worker has had its marker counted, so what is
    // still outstanding is exactly what is still queued.
    std::int32_t QuietPoints = 0;
    auto QuietPoint = [&] {
        Pool->Stop();
        const test::TDeadline GiveUp;
        while (Pool->MessageQueue.Count() > 0 || Pool->ResultMessageQueue.Count() > 0) {
            ASSERT_FALSE(GiveUp.Passed()) << "the drains left objects queued; seed " << Seed;
            Drain();
        }
        ASSERT_EQ(Pool->WorkLeft(), Pool->WorkMessageQueue.Count()) << "seed " << Seed;
        ++QuietPoints;
    };

    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
    std::int32_t Operations = 0;
    // A failure at a quiet point ends the run: the checks below still run.
    while (std::chrono::steady_clock::now() < Deadline && !WorkLedger.Full() && !ResultLedger.Full() &&
           !MessageLedger.Full() && !HasFatalFailure()) {
        ++Operations;
        switch (Random() % 16) {
            case 0:
            case 1:
            case 2: {
                const auto Burst = 1 + Random() % 40;
                for (std::uint64_t I = 0; I < Burst; ++I)
                    ASSERT_TRUE(Pool->AddWork(new TTracked(WorkLedger, WorkLedger.NextID())));
                break;
            }
            case 3: ASSERT_FALSE(Pool->AddWork(nullptr)); break;
            case 4:
            case 5:
                if (Random() % 2 == 0) {
                    Pool->SetThreadCount(tcAutomatic);
                } else {
                    Pool->SetThreadCount(tcManual);
                    Pool->SetThreadCountManual(static_cast<std::int32_t>(Random() % 5));  // 0 included
                }
                Pool->Start();
                break;
            case 6: Pool->Stop(); break;
            case 7:
                if (Random() % 4 == 0) Pool->Clear();
                break;
            case 8: QuietPoint(); break;
            default: Drain(); break;
        }
    }

    // Run out everything still queued, then settle.
    Pool->SetThreadCount(tcAutomatic);
    Pool->Start();
    const test::TDeadline GiveUp(std::chrono::seconds(60));
    while (!Pool->WorkFinished() && !GiveUp.Passed()) Drain();
    QuietPoint();
    EXPECT_EQ(Pool->WorkLeft(), 0) << "seed " << Seed;
    EXPECT_TRUE(Pool->WorkFinished()) << "seed " << Seed;
    EXPECT_EQ(Pool->WorkMessageQueue.Count(), 0);
    EXPECT_EQ(Pool->MessageQueue.Count(), 0);
    EXPECT_EQ(Pool->ResultMessageQueue.Count(), 0);
    Pool.reset();

    for (TObject* Obj : KeptByWorkers) delete Obj;
    for (TObject* Obj : KeptByOwner) delete Obj;

    auto CheckLedger = [&](const char* Kind, const TLedger& Ledger) {
        for (std::int32_t ID = 0; ID < Ledger.Issued; ++ID) {
            const auto Index = static_cast<std::size_t>(ID);
            ASSERT_LE(Ledger.Handed[Index].load(), 1)
                << Kind << " " << ID << " handed out twice; seed " << Seed;
            ASSERT_EQ(Ledger.Freed[Index].load(), 1) << Kind << " " << ID << " freed wrongly; seed " << Seed;
        }
    };
    CheckLedger("work item", WorkLedger);
    CheckLedger("message", MessageLedger);
    CheckLedger("result", ResultLedger);

    std::printf("soak: %d operations, %d quiet points, %d items, %d messages, %d results\n", Operations,
                QuietPoints, WorkLedger.Issued.load(), MessageLedger.Issued.load(),
                ResultLedger.Issued.load());
}

}  // namespace
}  // namespace velmora
