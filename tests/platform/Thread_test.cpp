#include <velmora/platform/Thread.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "TestSupport.h"

namespace velmora {
namespace {

using test::WaitUntil;

// A thread whose body records what it saw. Built with a flag that makes the
// constructor call Terminate() before Start(), i.e. "stopped before it ran".
class TProbe final : public TThread {
public:
    explicit TProbe(bool TerminateFirst = false, TThreadPriority APriority = tpNormal) {
        Field = 42;  // set after the base part is built: Execute must see it
        SetPriority(APriority);
        if (TerminateFirst) Terminate();
        Start();
    }
    ~TProbe() override { TerminateAndWait(); }

    std::atomic<bool> Ran{false};
    std::atomic<int> SeenField{0};
    std::atomic<int> SeenNice{-100};
    std::atomic<int> SeenPolicy{-1};
    std::atomic<bool> WaitForSelfThrew{false};
    int Field = 0;

protected:
    void Execute() override {
        SeenField = Field;
        errno = 0;
        SeenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        SeenPolicy = sched_getscheduler(0);
        try {
            WaitFor();
        } catch (const std::logic_error&) {
            WaitForSelfThrew = true;
        }
        Ran = true;
    }
};

TEST(Thread, BodySeesTheFinishedObject) {
    TProbe Probe;
    Probe.WaitFor();
    EXPECT_TRUE(Probe.Ran);
    EXPECT_EQ(Probe.SeenField, 42);
}

TEST(Thread, BodyIsSkippedWhenStoppedBeforeItBegins) {
    TProbe Probe(/*TerminateFirst=*/true);
    Probe.WaitFor();
    EXPECT_FALSE(Probe.Ran);
    EXPECT_TRUE(Probe.Terminated());
}

TEST(Thread, WaitForFromTheThreadItselfThrowsInsteadOfHanging) {
    TProbe Probe;
    Probe.WaitFor();
    EXPECT_TRUE(Probe.WaitForSelfThrew);
}

TEST(Thread, WaitForTwiceReturns) {
    TProbe Probe;
    Probe.WaitFor();
    Probe.WaitFor();
    EXPECT_TRUE(Probe.Ran);
}

TEST(Thread, LowerPrioritiesAreInForceWhenTheBodyRuns) {
    const int BaseNice = getpriority(PRIO_PROCESS, 0);
    struct Row {
        TThreadPriority Priority;
        int Policy;
        int NiceDelta;
    };
    for (const Row& R : {Row{tpLowest, SCHED_OTHER, 10}, Row{tpLower, SCHED_OTHER, 5},
                         Row{tpNormal, SCHED_OTHER, 0}, Row{tpIdle, SCHED_IDLE, 0}}) {
        SCOPED_TRACE(ThreadPriorityName(R.Priority));
        TProbe Probe(false, R.Priority);
        Probe.WaitFor();
        EXPECT_EQ(Probe.SeenPolicy, R.Policy);
        if (R.Policy == SCHED_OTHER) {
            EXPECT_EQ(Probe.SeenNice, std::min(BaseNice + R.NiceDelta, 19));
        }
    }
}

// Runs in a child process: drops the privilege to raise priorities, then
// builds a thread at tpHighest. Exits 0 when construction failed with an
// error naming the level.
[[noreturn]] void BuildRaisedThreadWithoutPrivilege() {
    if (!test::DropPrivilegeToRaisePriorities()) std::_Exit(3);
    try {
        TProbe Probe(false, tpHighest);
        std::_Exit(1);  // the host accepted: the test proves nothing
    } catch (const std::system_error& Error) {
        const std::string Message = Error.what();
        std::_Exit(Message.find("tpHighest") != std::string::npos ? 0 : 2);
    }
}

// Without privilege the host refuses a raised priority: building the thread
// must fail with an error naming the level, and leave no thread behind.
TEST(ThreadDeathTest, RefusedPriorityFailsConstructionNamingTheLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(BuildRaisedThreadWithoutPrivilege(), testing::ExitedWithCode(0), "");
}

// Runs in a child process: drops the privilege to raise priorities and
// lowers its own thread by 5, as a program that calls nice(5) in main does.
// A new thread starts at that level. Exits 0 when every level up to the
// process's own is granted without privilege (tpNormal keeping the
// starter's level, as the host will not raise it) and a real raise is still
// refused; otherwise with the number of the first check that failed.
[[noreturn]] void StartFromANicedThreadWithoutPrivilege() {
    if (!test::DropPrivilegeToRaisePriorities()) std::_Exit(3);
    const int ProcessNice = getpriority(PRIO_PROCESS, 0);
    const auto Self = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, Self, ProcessNice + 5) != 0) std::_Exit(4);
    struct Row {
        TThreadPriority Priority;
        int Nice;
    };
    int Check = 10;
    for (const Row& R :
         {Row{tpNormal, ProcessNice + 5}, Row{tpLower, ProcessNice + 5}, Row{tpLowest, ProcessNice + 10}}) {
        try {
            TProbe Probe(false, R.Priority);
            Probe.WaitFor();
            if (Probe.SeenNice != std::min(R.Nice, 19)) std::_Exit(Check);
        } catch (const std::system_error&) {
            std::_Exit(Check + 1);
        }
        Check += 2;
    }
    try {
        TProbe Probe(false, tpHigher);
        std::_Exit(20);  // a real raise was granted: the test proves nothing
    } catch (const std::system_error&) {
        std::_Exit(0);
    }
}

TEST(ThreadDeathTest, LevelsUpToTheProcesssOwnNeedNoPrivilegeFromANicedStarter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartFromANicedThreadWithoutPrivilege(), testing::ExitedWithCode(0), "");
}

// Names itself, and records the name the system shows for it.
class TNamedProbe final : public TThread {
public:
    explicit TNamedProbe(std::string Name) {
        SetName(std::move(Name));
        Start();
    }
    ~TNamedProbe() override { TerminateAndWait(); }
    std::string Seen;

protected:
    void Execute() override {
        char Buffer[64] = {};
        if (pthread_getname_np(pthread_self(), Buffer, sizeof Buffer) == 0) Seen = Buffer;
    }
};

TEST(Thread, TheNameIsTheSystemsUpTo15Characters) {
    for (const auto& [Given, Shown] : {std::pair<std::string, std::string>{"velmora3", "velmora3"},
                                       {"a-name-far-too-long-for-it", "a-name-far-too-"}}) {
        TNamedProbe Probe(Given);
        Probe.WaitFor();
        EXPECT_EQ(Probe.Seen, Shown);
    }
}

// Deletes itself when its body returns; the test sees it go.
class TSelfFreeing final : public TThread {
public:
    explicit TSelfFreeing(std::atomic<bool>& AGone) : Gone(AGone) {
        SetFreeOnTerminate(true);
        Start();
    }
    ~TSelfFreeing() override {
        TerminateAndWait();
        Gone = true;
    }

protected:
    void Execute() override {}

private:
    std::atomic<bool>& Gone;
};

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenTheBodyReturns) {
    std::atomic<bool> Gone{false};
    new TSelfFreeing(Gone);
    EXPECT_TRUE(WaitUntil([&] { return Gone.load(); }));
}

}  // namespace
}  // namespace velmora
