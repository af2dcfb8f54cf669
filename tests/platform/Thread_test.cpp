#include <velmora/platform/Thread.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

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
