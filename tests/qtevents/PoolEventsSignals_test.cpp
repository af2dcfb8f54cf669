// The adapter's signals: Delivered after each slice that handed something
// out and never after one that did not, WorkFinished once per batch (items
// that end with no handler call, cancelled ones included), both on the
// owner's thread, after the slice and its handler exception, and a slot may
// destroy the pool or the adapter. The slots are connected directly, so each
// runs on the thread that emits: a signal sent from a worker would be seen.
#include <velmora/qtevents/PoolEvents.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PoolEventsFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

enum class TSignal { Delivered, WorkFinished };

// What the owner saw at one emission.
struct TEmission {
    TSignal Signal;
    bool OnOwnerThread;
    std::int64_t Handled;  // results handled by then
    bool PoolFinished;     // the pool's WorkFinished() then; false once it is gone
};

class PoolEventsSignals : public PoolEventsTest {
protected:
    // Makes the adapter and records each emission of its signals in
    // Emissions; AfterEmission, when set, runs in the slot after the record.
    void MakeEvents(std::chrono::nanoseconds Budget) {
        Events = std::make_unique<TPoolEvents>(*Pool, nullptr, Budget);
        QThread* const Owner = QThread::currentThread();
        auto Record = [this, Owner](TSignal Signal) {
            Emissions.push_back(
                {Signal, QThread::currentThread() == Owner, Handled, Pool && Pool->WorkFinished()});
            if (AfterEmission) AfterEmission(Emissions.back());
        };
        QObject::connect(
            Events.get(), &TPoolEvents::Delivered, Events.get(), [Record] { Record(TSignal::Delivered); },
            Qt::DirectConnection);
        QObject::connect(
            Events.get(), &TPoolEvents::WorkFinished, Events.get(),
            [Record] { Record(TSignal::WorkFinished); }, Qt::DirectConnection);
    }

    std::vector<TEmission> Of(TSignal Signal) const {
        std::vector<TEmission> Found;
        for (const TEmission& Emission : Emissions)
            if (Emission.Signal == Signal) Found.push_back(Emission);
        return Found;
    }

    void ExpectAllOnTheOwnersThread() const {
        for (std::size_t I = 0; I < Emissions.size(); ++I)
            EXPECT_TRUE(Emissions[I].OnOwnerThread) << "emission " << I << " came on another thread";
    }

    // Runs what is posted and the zero timers that are due, so that a slice
    // still owed would run now.
    static void RunWhatIsPending() {
        for (int Pass = 0; Pass < 3; ++Pass) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    std::vector<TEmission> Emissions;
    std::function<void(const TEmission&)> AfterEmission;
};

// With no budget each slice hands out one result: one Delivered each, after
// that result's handler. These results were never counted as work, so every
// slice ends with no work left, and none of them is a batch's end.
TEST_F(PoolEventsSignals, DeliveredFollowsEachSliceThatHandedSomethingOut) {
    QueueResults(10);
    MakeEvents(0ns);
    ASSERT_TRUE(PumpUntil([&] { return Handled == 10; }));
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    const std::vector<TEmission> Delivered = Of(TSignal::Delivered);
    ASSERT_EQ(Delivered.size(), 10U);
    for (std::size_t I = 0; I < Delivered.size(); ++I)
        EXPECT_EQ(Delivered[I].Handled, static_cast<std::int64_t>(I) + 1) << "Delivered " << I;
    EXPECT_TRUE(Of(TSignal::WorkFinished).empty());
}

// Two batches, the second added by a slot of the first one's WorkFinished.
// With no budget, most slices end with work left: WorkFinished comes once
// per batch, after its last result, and Delivered never without a result.
TEST_F(PoolEventsSignals, WorkFinishedComesOncePerBatch) {
    constexpr std::int32_t First = 200;
    constexpr std::int32_t Second = 100;
    MakeEvents(0ns);
    AfterEmission = [this](const TEmission& Emission) {
        if (Emission.Signal == TSignal::WorkFinished && Of(TSignal::WorkFinished).size() == 1)
            for (std::int32_t ID = 0; ID < Second; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    };
    for (std::int32_t ID = 0; ID < First; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Of(TSignal::WorkFinished).size() == 2; }))
        << Handled << " handled, " << Of(TSignal::WorkFinished).size() << " WorkFinished";
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();

    const std::vector<TEmission> Finished = Of(TSignal::WorkFinished);
    ASSERT_EQ(Finished.size(), 2U);
    EXPECT_EQ(Finished[0].Handled, First);
    EXPECT_EQ(Finished[1].Handled, First + Second);
    EXPECT_TRUE(Finished[0].PoolFinished);
    EXPECT_TRUE(Finished[1].PoolFinished);

    const std::vector<TEmission> Delivered = Of(TSignal::Delivered);
    ASSERT_FALSE(Delivered.empty());
    std::int64_t Before = 0;
    for (std::size_t I = 0; I < Delivered.size(); ++I) {
        EXPECT_GT(Delivered[I].Handled, Before)
            << "Delivered " << I << " after a slice that handed nothing out";
        Before = Delivered[I].Handled;
    }
    EXPECT_EQ(Before, First + Second);
    EXPECT_EQ(Emissions.back().Signal, TSignal::WorkFinished);  // after the last slice's Delivered
}

// Items without a result end in slices that only count them: WorkFinished
// comes, Delivered does not; nor after the adapter's first slice, which
// finds nothing. Each batch is one item added after the slice before has
// ended, so a single slice settles it whole, from start to end.
TEST_F(PoolEventsSignals, ItemsWithoutAResultFinishWithoutDelivered) {
    Pool->SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*&, TObject*&) {});
    MakeEvents(TPoolEvents::DefaultFrameBudget);
    ASSERT_TRUE(PumpUntil([&] { return Events->Deliveries() == 1; }));  // the first slice
    Pool->Start();
    for (std::size_t Batch = 1; Batch <= 3; ++Batch) {
        Pool->AddWork(std::make_unique<TCounted>());
        ASSERT_TRUE(PumpUntil([&] { return Of(TSignal::WorkFinished).size() == Batch; }))
            << "batch " << Batch;
    }
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    EXPECT_EQ(Of(TSignal::WorkFinished).size(), 3U);
    EXPECT_TRUE(Of(TSignal::Delivered).empty());
    EXPECT_TRUE(Pool->WorkFinished());
}

// A slot of Delivered that adds work: the slice had settled its batch, but
// WorkFinished waits for the work added, so that its slots find the pool's
// WorkFinished() true.
TEST_F(PoolEventsSignals, WorkAddedByASlotOfDeliveredDefersWorkFinished) {
    MakeEvents(TPoolEvents::DefaultFrameBudget);
    AfterEmission = [this](const TEmission& Emission) {
        if (Emission.Signal == TSignal::Delivered && Of(TSignal::Delivered).size() == 1)
            Pool->AddWork(std::make_unique<TCounted>(2));
    };
    Pool->AddWork(std::make_unique<TCounted>(1));
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return !Of(TSignal::WorkFinished).empty(); }));
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    const std::vector<TEmission> Finished = Of(TSignal::WorkFinished);
    ASSERT_EQ(Finished.size(), 1U);
    EXPECT_EQ(Finished[0].Handled, 2);
    EXPECT_TRUE(Finished[0].PoolFinished);
}

// After CancelAll the queued items are gone at once and the two running ones
// end later, their results freed unseen: no handler is called, and the slice
// that counts the last of them emits WorkFinished.
TEST_F(PoolEventsSignals, CancelAllFinishesTheBatchWithoutAHandlerCall) {
    auto Gate = std::make_shared<TGate>();  // shared: a worker may outlive this body
    Pool->SetThreadWorkerCallback([Gate](TVelmoraThread*, TObject*, TObject*& Data, TObject*& Results) {
        Gate->Wait();
        Results = new TCounted(static_cast<TCounted*>(Data)->ID);
    });
    MakeEvents(TPoolEvents::DefaultFrameBudget);
    for (std::int32_t ID = 0; ID < 10; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    const bool BothRunning = PumpUntil([&] { return Gate->Entered() == 2; });
    const std::int32_t Removed = Pool->CancelAll();
    Gate->Open();
    ASSERT_TRUE(BothRunning);
    EXPECT_EQ(Removed, 8);
    EXPECT_TRUE(Emissions.empty()) << "a signal before the batch ended";

    ASSERT_TRUE(PumpUntil([&] { return !Of(TSignal::WorkFinished).empty(); }));
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    EXPECT_EQ(Of(TSignal::WorkFinished).size(), 1U);
    EXPECT_TRUE(Of(TSignal::WorkFinished)[0].PoolFinished);
    EXPECT_TRUE(Of(TSignal::Delivered).empty());
    EXPECT_EQ(Handled, 0);
}

// A slot that destroys the pool or the adapter: nothing of the slice is
// touched afterwards (AddressSanitizer would see it), and no signal follows.
// With no budget the emissions come from the posted event and from the
// continuation timer alike.
struct TDestroyingSlot {
    const char* Name;
    TSignal Signal;
    std::size_t AtEmission;  // of that signal, from 1
    enum { ThePool, TheAdapter } Victim;
};

void PrintTo(const TDestroyingSlot& Slot, std::ostream* Out) { *Out << Slot.Name; }

class PoolEventsSignalsSlot : public PoolEventsSignals,
                              public testing::WithParamInterface<TDestroyingSlot> {};

TEST_P(PoolEventsSignalsSlot, MayDestroyThePoolOrTheAdapter) {
    const TDestroyingSlot& Slot = GetParam();
    MakeEvents(0ns);
    std::size_t DestroyedAt = 0;  // the number of emissions recorded then
    AfterEmission = [&](const TEmission& Emission) {
        if (Emission.Signal != Slot.Signal || Of(Slot.Signal).size() != Slot.AtEmission) return;
        DestroyedAt = Emissions.size();
        if (Slot.Victim == TDestroyingSlot::ThePool)
            Pool.reset();
        else
            Events.reset();
    };
    for (std::int32_t ID = 0; ID < 3; ++ID) Pool->AddWork(std::make_unique<TCounted>(ID));
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return DestroyedAt != 0; }));
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    EXPECT_EQ(Emissions.size(), DestroyedAt) << "a signal came after the slot destroyed it";
}

INSTANTIATE_TEST_SUITE_P(
    Slots, PoolEventsSignalsSlot,
    testing::Values(
        TDestroyingSlot{"DeliveredDestroysThePool", TSignal::Delivered, 1, TDestroyingSlot::ThePool},
        TDestroyingSlot{"DeliveredDestroysTheAdapter", TSignal::Delivered, 2, TDestroyingSlot::TheAdapter},
        TDestroyingSlot{"WorkFinishedDestroysThePool", TSignal::WorkFinished, 1, TDestroyingSlot::ThePool},
        TDestroyingSlot{"WorkFinishedDestroysTheAdapter", TSignal::WorkFinished, 1,
                        TDestroyingSlot::TheAdapter}),
    [](const testing::TestParamInfo<TDestroyingSlot>& Info) { return std::string(Info.param.Name); });

// A handler that throws stops the slice; its exception is reported first,
// then the slice's Delivered comes, and the next slice delivers the rest.
// The budget is long enough for all five in one slice.
TEST_F(PoolEventsSignals, SignalsComeAfterTheHandlerExceptionIsReported) {
    std::vector<std::string> Order;
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    MakeEvents(std::chrono::seconds(30));
    Events->SetOnHandlerException([&Order](const std::exception_ptr&) { Order.emplace_back("exception"); });
    AfterEmission = [&Order](const TEmission& Emission) {
        Order.push_back((Emission.Signal == TSignal::Delivered ? "Delivered after " : "WorkFinished after ") +
                        std::to_string(Emission.Handled));
    };
    ASSERT_TRUE(PumpUntil([&] { return Handled == 5; }));
    RunWhatIsPending();
    ExpectAllOnTheOwnersThread();
    EXPECT_EQ(Order, (std::vector<std::string>{"exception", "Delivered after 3", "Delivered after 5"}));
}

}  // namespace
}  // namespace velmora::test
