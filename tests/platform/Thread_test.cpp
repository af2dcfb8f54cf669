// TThread's life on every system: the body sees the finished object, Terminate
// before the start skips it, WaitFor from the thread itself throws, and
// FreeOnTerminate deletes. Priorities and names, which the system shows in
// its own terms, are checked in Thread_posix_test.cpp and
// Thread_windows_test.cpp.
#include <velmora/platform/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "TestSupport.h"

namespace velmora {
namespace {

using test::WaitUntil;

// A thread whose body records what it saw. Built with a flag that makes the
// constructor call Terminate() before Start(), i.e. "stopped before it ran".
class TProbe final : public TThread {
public:
    explicit TProbe(bool TerminateFirst = false) {
        Field = 42;  // set after the base part is built: Execute must see it
        if (TerminateFirst) Terminate();
        Start();
    }
    ~TProbe() override { TerminateAndWait(); }

    std::atomic<bool> Ran{false};
    std::atomic<int> SeenField{0};
    std::atomic<bool> WaitForSelfThrew{false};
    int Field = 0;

protected:
    void Execute() override {
        SeenField = Field;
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
