// Helpers shared by the pool's tests: counted objects, bounded waits and a
// gate that holds a worker callback until the test opens it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <velmora/platform/Object.h>

namespace velmora::test {

// An object that counts how many of its kind are alive, so a test can prove
// that everything was freed exactly once (ASan catches the "twice").
class TCounted : public TObject {
public:
    explicit TCounted(std::int32_t AID = 0) : ID(AID) { Alive.fetch_add(1); }
    ~TCounted() override { Alive.fetch_sub(1); }
    TCounted(const TCounted&) = delete;
    TCounted& operator=(const TCounted&) = delete;

    std::int32_t ID;
    static inline std::atomic<std::int64_t> Alive{0};
};

// How long a test waits for something that should happen: generous, since it
// only bounds a failing test.
inline constexpr std::chrono::seconds DefaultDeadline{20};

// The end of a wait, for loops that poll on their own (they do work on every
// pass, or run on several threads at once) where WaitUntil does not fit.
class TDeadline {
public:
    explicit TDeadline(std::chrono::milliseconds Span = DefaultDeadline)
        : FEnd(std::chrono::steady_clock::now() + Span) {}
    bool Passed() const { return std::chrono::steady_clock::now() > FEnd; }

private:
    std::chrono::steady_clock::time_point FEnd;
};

// Waits until Condition holds, polling; false when the deadline passed first.
inline bool WaitUntil(const std::function<bool()>& Condition,
                      std::chrono::milliseconds Deadline = DefaultDeadline) {
    const TDeadline GiveUp(Deadline);
    while (!Condition()) {
        if (GiveUp.Passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A one-shot gate: Wait() blocks until Open() (or the deadline, so a broken
// test fails instead of hanging). Entered() counts the threads waiting or
// passed.
class TGate {
public:
    void Open() {
        {
            std::lock_guard Lock(FLock);
            FOpen = true;
        }
        FChanged.notify_all();
    }
    bool Wait(std::chrono::milliseconds Deadline = DefaultDeadline) {
        FEntered.fetch_add(1);
        std::unique_lock Lock(FLock);
        return FChanged.wait_for(Lock, Deadline, [this] { return FOpen; });
    }
    std::int32_t Entered() const { return FEntered.load(); }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
    std::atomic<std::int32_t> FEntered{0};
};

}  // namespace velmora::test
