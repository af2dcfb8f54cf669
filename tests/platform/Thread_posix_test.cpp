// Threads on Linux: priorities as nice values and SCHED_IDLE, the refusals
// without privilege and the rule for a niced starter, and names cut to 15
// characters (see velmora/platform/Thread.h).
#include <velmora/platform/Thread.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "PosixPrivilege.h"
#include "ThreadName.h"

namespace velmora {
namespace {

// A thread whose body records the nice value and the policy it runs with.
class TProbe final : public TThread {
public:
    explicit TProbe(TThreadPriority APriority = tpNormal) {
        SetPriority(APriority);
        Start();
    }
    ~TProbe() override { TerminateAndWait(); }

    std::atomic<int> SeenNice{-100};
    std::atomic<int> SeenPolicy{-1};

protected:
    void Execute() override {
        errno = 0;
        SeenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        SeenPolicy = sched_getscheduler(0);
    }
};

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
        TProbe Probe(R.Priority);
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
        TProbe Probe(tpHighest);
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
            TProbe Probe(R.Priority);
            Probe.WaitFor();
            if (Probe.SeenNice != std::min(R.Nice, 19)) std::_Exit(Check);
        } catch (const std::system_error&) {
            std::_Exit(Check + 1);
        }
        Check += 2;
    }
    try {
        TProbe Probe(tpHigher);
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
    void Execute() override { Seen = test::CurrentThreadName().value_or(""); }
};

TEST(Thread, TheNameIsTheSystemsUpTo15Characters) {
    for (const auto& [Given, Shown] : {std::pair<std::string, std::string>{"velmora3", "velmora3"},
                                       {"a-name-far-too-long-for-it", "a-name-far-too-"}}) {
        TNamedProbe Probe(Given);
        Probe.WaitFor();
        EXPECT_EQ(Probe.Seen, Shown);
    }
}

}  // namespace
}  // namespace velmora
