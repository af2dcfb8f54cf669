// Threads on Windows: every priority is the level Thread.h maps it to, set on
// the thread itself even from the owner's thread, and names are kept whole.
// Linux's refusals have no twin here: Windows asks no privilege for a level.
#include <velmora/platform/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "TestSupport.h"
#include "ThreadName.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velmora {
namespace {

constexpr int NotSeen = -100;

// A thread whose body records the level it starts with; with a gate, it then
// waits there and records the level again once the gate opens.
class TProbe final : public TThread {
public:
    explicit TProbe(TThreadPriority APriority, test::TGate* AGate = nullptr) : Gate(AGate) {
        SetPriority(APriority);
        Start();
    }
    ~TProbe() override { TerminateAndWait(); }

    std::atomic<int> SeenAtStart{NotSeen};
    std::atomic<int> SeenAfterGate{NotSeen};

protected:
    void Execute() override {
        SeenAtStart = GetThreadPriority(GetCurrentThread());
        if (Gate == nullptr || !Gate->Wait()) return;
        SeenAfterGate = GetThreadPriority(GetCurrentThread());
    }

private:
    test::TGate* Gate;
};

struct TLevel {
    TThreadPriority Priority;
    int Level;
};
constexpr TLevel Levels[] = {
    {tpIdle, THREAD_PRIORITY_IDLE},
    {tpLowest, THREAD_PRIORITY_LOWEST},
    {tpLower, THREAD_PRIORITY_BELOW_NORMAL},
    {tpNormal, THREAD_PRIORITY_NORMAL},
    {tpHigher, THREAD_PRIORITY_ABOVE_NORMAL},
    {tpHighest, THREAD_PRIORITY_HIGHEST},
    {tpTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
};

// The raised levels too: Windows grants them without privilege.
TEST(Thread, EveryPriorityIsInForceWhenTheBodyRuns) {
    for (const TLevel& L : Levels) {
        SCOPED_TRACE(ThreadPriorityName(L.Priority));
        TProbe Probe(L.Priority);
        Probe.WaitFor();
        EXPECT_EQ(Probe.SeenAtStart, L.Level);
    }
}

// SetPriority runs on the owner's thread: the level must reach the worker,
// and the owner must keep its own.
TEST(Thread, SetPriorityWhileRunningChangesTheThreadNotTheCaller) {
    const int OwnerLevel = GetThreadPriority(GetCurrentThread());
    for (const TLevel& L : Levels) {
        SCOPED_TRACE(ThreadPriorityName(L.Priority));
        test::TGate Gate;
        TProbe Probe(L.Priority == tpNormal ? tpLowest : tpNormal, &Gate);
        ASSERT_TRUE(test::WaitUntil([&] { return Gate.Entered() == 1; }));
        Probe.SetPriority(L.Priority);
        Gate.Open();
        Probe.WaitFor();
        EXPECT_EQ(Probe.SeenAfterGate, L.Level);
        EXPECT_EQ(Probe.Priority(), L.Priority);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), OwnerLevel);
    }
}

TEST(Thread, RaisedPriorityWithoutPrivilegeIsRefused) {
    GTEST_SKIP() << "Linux only: Windows asks no privilege for any thread priority level, so it refuses none";
}

TEST(Thread, LevelsUpToTheProcesssOwnNeedNoPrivilegeFromANicedStarter) {
    GTEST_SKIP() << "Linux only: a Windows thread does not start at its starter's level, and no level needs "
                    "privilege";
}

// Names itself, and records the name the system shows for it.
class TNamedProbe final : public TThread {
public:
    explicit TNamedProbe(std::string Name) {
        SetName(std::move(Name));
        Start();
    }
    ~TNamedProbe() override { TerminateAndWait(); }
    std::optional<std::string> Seen;

protected:
    void Execute() override { Seen = test::CurrentThreadName(); }
};

TEST(Thread, TheNameIsTheSystemsWhole) {
    for (const std::string Given : {"velmora3", "a-name-far-too-long-for-linux"}) {
        TNamedProbe Probe(Given);
        Probe.WaitFor();
        if (!Probe.Seen)
            GTEST_SKIP() << "this system has no GetThreadDescription (Windows 10 1607 and later)";
        EXPECT_EQ(*Probe.Seen, Given);
    }
}

}  // namespace
}  // namespace velmora
