// The plain pool every C++ programmer writes first: one std::mutex, one
// std::condition_variable, a std::deque of std::function, one notify per
// submit. A peer pool (common/PeerPool.h) of both suites.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::bench {

class TStdCvPool {
public:
    explicit TStdCvPool(std::int32_t Threads) {
        for (std::int32_t I = 0; I < Threads; ++I) FThreads.emplace_back([this] { Run(); });
    }
    ~TStdCvPool() { Stop(); }
    TStdCvPool(const TStdCvPool&) = delete;
    TStdCvPool& operator=(const TStdCvPool&) = delete;

    template <class F>
    void Post(F&& Task) {
        {
            std::lock_guard Lock(FLock);
            FTasks.emplace_back(std::forward<F>(Task));
        }
        FChanged.notify_one();
    }

    void Stop() {
        {
            std::lock_guard Lock(FLock);
            FStopping = true;
        }
        FChanged.notify_all();
        for (auto& Thread : FThreads)
            if (Thread.joinable()) Thread.join();
    }

private:
    void Run() {
        std::unique_lock Lock(FLock);
        for (;;) {
            FChanged.wait(Lock, [this] { return FStopping || !FTasks.empty(); });
            if (FTasks.empty()) return;
            std::function<void()> Task = std::move(FTasks.front());
            FTasks.pop_front();
            Lock.unlock();
            Task();
            Lock.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FTasks;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};

}  // namespace velmora::bench
