// The Win32 adapter on this thread's message queue, under Wine in the
// Windows cross build: one wake message at most outstanding under a burst,
// a failed post retried, slices that let the thread's other messages in
// between, modal loops (a message box, from a handler of the pool and from
// another message) served, teardown in every order of adapter, pool and
// loop, typed tasks resumed inside a slice, and a handler's exception on
// OutputDebugString.
#include <velmora/tasks/Coroutine.h>
#include <velmora/tasks/Task.h>
#include <velmora/win32events/Win32PoolEvents.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A thread message of the tests' own.
constexpr UINT OtherMessage = WM_APP + 7;

class Win32PoolEventsTest : public LoopTest {
protected:
    void TearDown() override {
        Events.reset();
        Pool.reset();
        MSG Message;
        while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Message);
        CheckNothingLeaked();
    }
    void Make(std::chrono::nanoseconds Budget = TWin32PoolEvents::DefaultFrameBudget) {
        Events = std::make_unique<TWin32PoolEvents>(*Pool, Budget);
    }
    // Runs this thread's message loop until Condition holds; false when the
    // deadline passed first. Thread messages go to OnThreadMessage.
    bool PumpUntil(const std::function<bool()>& Condition) {
        const TDeadline GiveUp;
        while (!Condition()) {
            if (GiveUp.Passed()) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
            MSG Message;
            while (!Condition() && PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
                if (Message.hwnd == nullptr && OnThreadMessage) OnThreadMessage(Message);
                TranslateMessage(&Message);
                DispatchMessageW(&Message);
            }
        }
        return true;
    }

    std::unique_ptr<TWin32PoolEvents> Events;
    std::function<void(const MSG&)> OnThreadMessage;
    TWakeCounter Counter;
};

class Win32PoolEventsBurst : public Win32PoolEventsTest,
                             public testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(Win32PoolEventsBurst, KeepsOneWakeMessageOutstanding) {
    constexpr std::int32_t Items = 20000;
    Make(GetParam());
    Counter.Attach(*Events);
    AddWork(Items);
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Pool->WorkFinished() && Handled == Items; })) << Handled;
    EXPECT_LE(Counter.MostOutstanding(), 1);
    // Every wake message taken ran a slice; one more may be on its way.
    EXPECT_LE(Events->WakesTaken(), static_cast<std::uint64_t>(Events->Deliveries()));
    EXPECT_LE(Events->WakePosts(), Events->WakesTaken() + 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, Win32PoolEventsBurst,
                         testing::Values(0ns, TWin32PoolEvents::DefaultFrameBudget));

TEST_F(Win32PoolEventsTest, AFailedPostIsRetried) {
    Counter.FailFirst(2);
    Make();
    Counter.Attach(*Events);
    Pool->Start();
    for (std::int32_t Batch = 1; Batch <= 3; ++Batch) {
        AddWork(50);
        ASSERT_TRUE(PumpUntil([&] { return Pool->WorkFinished() && Handled == 50 * Batch; }))
            << "batch " << Batch;
    }
    EXPECT_EQ(Events->FailedPosts(), 2U);
    EXPECT_LE(Counter.MostOutstanding(), 1);
}

// With no budget each slice hands out one result. A thread message that
// posts itself again is handled between every two slices: the next slice
// is posted behind it, and the burst is one wake message.
TEST_F(Win32PoolEventsTest, OtherMessagesRunBetweenSlices) {
    constexpr std::int32_t Results = 20;
    QueueResults(Results);
    std::vector<std::int64_t> SeenByOther;
    OnThreadMessage = [&](const MSG& Message) {
        if (Message.message != OtherMessage) return;
        SeenByOther.push_back(Handled);
        if (Handled < Results) PostThreadMessageW(GetCurrentThreadId(), OtherMessage, 0, 0);
    };
    PostThreadMessageW(GetCurrentThreadId(), OtherMessage, 0, 0);
    Make(0ns);
    ASSERT_TRUE(PumpUntil([&] { return Handled == Results; }));
    for (std::int64_t K = 1; K < Results; ++K)
        EXPECT_NE(std::find(SeenByOther.begin(), SeenByOther.end(), K), SeenByOther.end())
            << "no other message between slice " << K << " and the next";
    EXPECT_EQ(Events->WakePosts(), 1U);
}

// A modal message box, shown by a handler of the pool or by another
// message's handler: its loop runs the next slices. A timer of the thread,
// which the modal loop dispatches too, closes it once 20 more results have
// arrived.
struct TModal {
    const char* Name;
    bool FromAHandler;
};

void PrintTo(const TModal& Row, std::ostream* Out) { *Out << Row.Name; }

class Win32PoolEventsModal : public Win32PoolEventsTest, public testing::WithParamInterface<TModal> {};

// What the closing timer looks at (a TIMERPROC has no context of its own).
struct TModalWatch {
    const std::int64_t* Handled = nullptr;
    std::int64_t Until = 0;
    bool Closed = false;
    TDeadline GiveUp;
};
TModalWatch* Watch = nullptr;

BOOL CALLBACK CloseMessageBox(HWND Window, LPARAM) {
    wchar_t Class[16] = {};
    GetClassNameW(Window, Class, 16);
    if (std::wstring(Class) == L"#32770") PostMessageW(Window, WM_COMMAND, IDOK, 0);
    return TRUE;
}

void CALLBACK WatchModal(HWND, UINT, UINT_PTR, DWORD) {
    if (Watch == nullptr || Watch->Closed) return;
    if (*Watch->Handled < Watch->Until && !Watch->GiveUp.Passed()) return;
    Watch->Closed = true;
    EnumThreadWindows(GetCurrentThreadId(), &CloseMessageBox, 0);
}

TEST_P(Win32PoolEventsModal, AMessageBoxsLoopIsServed) {
    std::int64_t HandledInModal = -1;
    auto ShowModal = [&] {
        TModalWatch Watching;
        Watching.Handled = &Handled;
        Watching.Until = Handled + 20;
        Watch = &Watching;
        const UINT_PTR Timer = SetTimer(nullptr, 0, 5, &WatchModal);
        const std::int64_t Before = Handled;
        MessageBoxW(nullptr, L"Working...", L"velmora", MB_OK);
        KillTimer(nullptr, Timer);
        Watch = nullptr;
        HandledInModal = Handled - Before;
    };
    if (GetParam().FromAHandler) {
        Pool->SetThreadResultsCallback([&](TObject*, TObject*&) {
            if (++Handled == 1) ShowModal();
        });
    } else {
        OnThreadMessage = [&](const MSG& Message) {
            if (Message.message == OtherMessage) ShowModal();
        };
        PostThreadMessageW(GetCurrentThreadId(), OtherMessage, 0, 0);  // before any slice
    }
    Make(0ns);
    AddWork(100);
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Pool->WorkFinished() && Handled == 100; }));
    EXPECT_GE(HandledInModal, 20);
}

INSTANTIATE_TEST_SUITE_P(Modals, Win32PoolEventsModal,
                         testing::Values(TModal{"FromAHandler", true}, TModal{"FromAnotherMessage", false}),
                         [](const testing::TestParamInfo<TModal>& Info) {
                             return std::string(Info.param.Name);
                         });

// Adapter, pool and loop go in every order, with work in flight; the loop
// going is the thread's loop ended (WM_QUIT) and what it left in the
// queue thrown away.
struct TOrder {
    const char* Name;
    char First, Second, Third;  // 'a'dapter, 'p'ool, 'l'oop
};

void PrintTo(const TOrder& Row, std::ostream* Out) { *Out << Row.Name; }

class Win32PoolEventsTeardown : public Win32PoolEventsTest, public testing::WithParamInterface<TOrder> {};

TEST_P(Win32PoolEventsTeardown, InEveryOrder) {
    const TOrder& Order = GetParam();
    Make(0ns);
    AddWork(2000);
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Handled >= 10; }));
    for (const char Who : {Order.First, Order.Second, Order.Third}) {
        if (Who == 'a') Events.reset();
        if (Who == 'p') Pool.reset();
        if (Who == 'l') {
            PostQuitMessage(0);
            MSG Message;
            while (GetMessageW(&Message, nullptr, 0, 0) > 0) continue;  // ends the loop, undispatched
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Win32PoolEventsTeardown,
    testing::Values(TOrder{"AdapterPoolLoop", 'a', 'p', 'l'}, TOrder{"AdapterLoopPool", 'a', 'l', 'p'},
                    TOrder{"PoolAdapterLoop", 'p', 'a', 'l'}, TOrder{"PoolLoopAdapter", 'p', 'l', 'a'},
                    TOrder{"LoopAdapterPool", 'l', 'a', 'p'}, TOrder{"LoopPoolAdapter", 'l', 'p', 'a'}),
    [](const testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Name); });

TEST_F(Win32PoolEventsTest, TypedTasksResumeInsideASlice) {
    Make();
    Pool->Start();
    std::vector<bool> InSlice;
    long Sum = 0;
    for (long N = 1; N <= 10; ++N)
        Submit(
            *Pool, [N] { return N * N; },
            [&](TOutcome<long> Square) {
                InSlice.push_back(std::this_thread::get_id() == Owner && Events->Delivering());
                Sum += Square.Get();
            });
    bool CoroutineDone = false;
    auto Await = [&]() -> TFireAndForget {
        const long Value = co_await Async(*Pool, [] { return 42L; });
        InSlice.push_back(std::this_thread::get_id() == Owner && Events->Delivering());
        Sum += Value;
        CoroutineDone = true;
    };
    Await();
    ASSERT_TRUE(PumpUntil([&] { return CoroutineDone && InSlice.size() == 11; }));
    EXPECT_EQ(Sum, 385 + 42);
    EXPECT_EQ(std::count(InSlice.begin(), InSlice.end(), true), 11);
}

// OutputDebugString raises DBG_PRINTEXCEPTION_C for a debugger to see; a
// vectored handler sees it first, with the text.
std::vector<std::string>* DebugOutput = nullptr;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* Info) {
    if (Info->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C || DebugOutput == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto* Text = reinterpret_cast<const char*>(Info->ExceptionRecord->ExceptionInformation[1]);
    DebugOutput->emplace_back(Text);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// With no callback and no reporter, a handler's exception goes to
// OutputDebugString; the rest is still delivered.
TEST_F(Win32PoolEventsTest, AHandlersExceptionGoesToTheDebugger) {
    std::vector<std::string> Printed;
    DebugOutput = &Printed;
    void* Handler = AddVectoredExceptionHandler(1, &CatchDebugOutput);
    QueueResults(5);
    ThrowInHandlerAt(2, [] { throw std::runtime_error("handler failed"); });
    Make();
    const bool AllHandled = PumpUntil([&] { return Handled == 5; });
    RemoveVectoredExceptionHandler(Handler);
    DebugOutput = nullptr;
    ASSERT_TRUE(AllHandled);
    EXPECT_EQ(Printed,
              std::vector<std::string>{"velmora.win32events: A handler of the pool threw: handler failed\n"});
}

TEST_F(Win32PoolEventsTest, WorkFinishedComesOncePerBatch) {
    Make(0ns);
    std::vector<std::int64_t> Finished;
    Events->SetOnWorkFinished([&] {
        Finished.push_back(Handled);
        if (Finished.size() == 1) AddWork(30);
    });
    AddWork(40);
    Pool->Start();
    ASSERT_TRUE(PumpUntil([&] { return Finished.size() == 2; }));
    EXPECT_EQ(Finished, (std::vector<std::int64_t>{40, 70}));
}

}  // namespace
}  // namespace velmora::test
