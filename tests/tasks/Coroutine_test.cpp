// Coroutines awaiting tasks: resumed once, on the owner's thread inside a
// drain, with the value, the task's exception or TTaskCancelled; or, when
// the pool or the task's group goes first, destroyed there unresumed, their
// locals freed.
#include <velmora/tasks/Coroutine.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TaskFixture.h"
#include "TestSupport.h"

namespace velmora::test {
namespace {

using Coroutines = TaskTest;

TEST_F(Coroutines, AwaitGivesTheValueOnTheOwnersThread) {
    std::vector<std::int32_t> Got;
    bool Ended = false;
    auto Sum = [&]() -> TFireAndForget {
        for (std::int32_t Step = 1; Step <= 3; ++Step) {
            const std::int32_t Value = co_await Async(*Pool, [Step] { return Step * 10; });
            ExpectOnTheOwnerInADrain();
            Got.push_back(Value);
        }
        const std::unique_ptr<TCounted> Moved =
            co_await Async(*Pool, [] { return std::make_unique<TCounted>(4); });  // move-only
        Got.push_back(Moved->ID);
        Ended = true;
    };
    Sum();
    EXPECT_TRUE(Got.empty()) << "resumed before a drain";
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Ended; }));
    EXPECT_EQ(Got, (std::vector<std::int32_t>{10, 20, 30, 4}));
}

// What may stand in a co_await on every compiler: a named callable, or one
// with nothing to destroy; a temporary lambda with captures is refused under
// GCC, which would destroy it twice.
TEST_F(Coroutines, CallablesWithCapturesAreNamedOrPassTheirCapturesAsArguments) {
    static_assert(tasks_detail::AwaitableWork<decltype([] { return 1; })>);
    static_assert(!tasks_detail::AwaitableWork<decltype([S = std::string()] { return S; })>);
    std::vector<std::string> Got;
    bool Ended = false;
    auto Run = [&](std::string Name) -> TFireAndForget {
        const auto Greet = [Name] { return "hello " + Name; };
        Got.push_back(co_await Async(*Pool, Greet));
        Got.push_back(co_await Async(
            *Pool, [](const std::string& A, const std::string& B) { return A + B; }, Name,
            std::string(40, '!')));
        Got.push_back(co_await Async(
            *Pool, [](TTaskContext& Task, std::string A) { return Task.Cancelled() ? std::string() : A; },
            Name + Name));
        Ended = true;
    };
    Run(std::string(30, 'n'));
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return Ended; }));
    EXPECT_EQ(Got,
              (std::vector<std::string>{"hello " + std::string(30, 'n'),
                                        std::string(30, 'n') + std::string(40, '!'), std::string(60, 'n')}));
}

TEST_F(Coroutines, AwaitRethrowsTheTasksErrorAndReportsCancelling) {
    std::string Error;
    bool SawCancel = false;
    bool PastCancel = false;
    auto Failing = [&]() -> TFireAndForget {
        try {
            co_await Async(*Pool, [] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& E) {
            ExpectOnTheOwnerInADrain();
            Error = E.what();
        }
    };
    auto Cancelled = [&](TWorkGroup& Group) -> TFireAndForget {
        try {
            co_await Async(Group, [] { return 1; });
        } catch (const TTaskCancelled&) {
            ExpectOnTheOwnerInADrain();
            SawCancel = true;
        }
    };
    // Not caught: ends the coroutine quietly.
    auto Uncaught = [&]() -> TFireAndForget {
        co_await Async(*Pool, [] { return 2; });
        PastCancel = true;
    };
    TWorkGroup Group(*Pool);
    Cancelled(Group);
    Uncaught();
    Group.Cancel();
    Pool->CancelAll();
    Drain();
    EXPECT_TRUE(SawCancel);
    EXPECT_FALSE(PastCancel);
    Failing();
    Pool->Start();
    ASSERT_TRUE(DrainUntil([&] { return !Error.empty(); }));
    EXPECT_EQ(Error, "disk full");
}

// Queuing that throws (the group has finished) resumes the coroutine with
// the exception, at once.
TEST_F(Coroutines, AnAwaitThatCannotQueueThrowsInTheCoroutine) {
    TWorkGroup Group(*Pool);
    Group.Cancel();
    bool Threw = false;
    auto Late = [&]() -> TFireAndForget {
        try {
            co_await Async(Group, [] {});
        } catch (const std::logic_error&) {
            Threw = true;
        }
    };
    Late();
    EXPECT_TRUE(Threw);
}

// The frame of a coroutine that will never be resumed is destroyed: its
// locals (a counted object) are freed, and no line after the await runs.
enum class TGone { Pool, Group };

class CoroutinesGone : public Coroutines, public testing::WithParamInterface<TGone> {};

TEST_P(CoroutinesGone, DestroyTheSuspendedFrameUnresumed) {
    TGate Release;
    auto Group = std::make_unique<TWorkGroup>(*Pool);
    bool Resumed = false;
    auto Wait = [&](bool Running) -> TFireAndForget {
        const auto Local = std::make_unique<TCounted>();
        co_await Async(*Group, [&Release, Running] {
            if (Running) Release.Wait();
        });
        Resumed = true;
    };
    Wait(true);
    Wait(false);  // still queued behind the first
    Pool->Start();
    ASSERT_TRUE(WaitUntil([&] { return Release.Entered() == 1; }));
    EXPECT_EQ(Alive(), 2);
    std::thread Opener([&] { Release.Open(); });
    if (GetParam() == TGone::Pool) {
        Pool.reset();
    } else {
        Group.reset();
        ASSERT_TRUE(Pool->WaitUntilFinished(DefaultDeadline));
    }
    Opener.join();
    EXPECT_FALSE(Resumed);
    EXPECT_EQ(Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoroutinesGone, testing::Values(TGone::Pool, TGone::Group),
                         [](const auto& Row) { return Row.param == TGone::Pool ? "Pool" : "Group"; });

// A frame may own a group of the pool. When the frame goes with the awaited
// task of another group, whose handle is destroyed while both tasks wait to
// be settled, its own group goes too, from inside the pool's freeing of the
// first group's tasks; a task removed afterwards is still settled.
TEST_F(Coroutines, AFrameOwningAGroupGoesWithAnotherGroupsHandle) {
    auto Other = std::make_unique<TWorkGroup>(*Pool);
    bool Resumed = false;
    bool SiblingSettled = false;
    auto Wait = [&]() -> TFireAndForget {
        const auto Local = std::make_unique<TCounted>();
        TWorkGroup Own(*Pool);
        Submit(
            Own, [] {}, [&](TOutcome<void>) { SiblingSettled = true; });
        co_await Async(*Other, [] {});
        Resumed = true;
    };
    Wait();
    EXPECT_EQ(Pool->CancelAll(), 2);  // both wait for the next drain, the sibling first
    Other.reset();                    // the awaited task goes, with the frame and its group
    EXPECT_EQ(Alive(), 0);
    bool Cancelled = false;
    Submit(
        *Pool, [] {}, [&](TOutcome<void> Outcome) { Cancelled = Outcome.Cancelled(); });
    EXPECT_EQ(Pool->CancelAll(), 1);
    Drain();
    EXPECT_TRUE(Cancelled) << "a task removed after the frame went was never settled";
    EXPECT_FALSE(Resumed);
    EXPECT_FALSE(SiblingSettled);
}

}  // namespace
}  // namespace velmora::test
