// The plain pool every C++ programmer writes first: one std::mutex, one
// std::condition_variable, a std::deque of std::function, one notify per
// submit.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/Delivery.h"
#include "peers/PeerBench.h"
#include "peers/Systems.h"

namespace velmora::bench {
namespace {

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

// The owner's side of a plain program without an event loop: results arrive
// in a locked queue, and the owner sleeps on a condition variable that every
// push notifies.
class TOwnerInbox {
public:
    void Push(std::int64_t Stamp) {
        {
            std::lock_guard Lock(FLock);
            FStamps.push_back(Stamp);
        }
        FArrived.notify_one();
    }
    std::int64_t WaitPop() {
        std::unique_lock Lock(FLock);
        FArrived.wait(Lock, [this] { return !FStamps.empty(); });
        const std::int64_t Stamp = FStamps.front();
        FStamps.pop_front();
        return Stamp;
    }

private:
    std::mutex FLock;
    std::condition_variable FArrived;
    std::deque<std::int64_t> FStamps;
};

void DeliverWaitNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TStdCvPool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    TOwnerInbox Inbox;
    for (std::int32_t S = 0; S < Config.DeliverSamples; ++S) {
        RandomPause(Random, 1'000, 4'000);
        P.Post([&Inbox] { Inbox.Push(NowNs()); });
        const std::int64_t Stamp = Inbox.WaitPop();
        const std::int64_t Start = NowNs();  // the handler's start
        Samples.push_back(static_cast<double>(Start - Stamp));
    }
    P.Stop();
}

}  // namespace

TDeliverySystem StdCvDelivery() { return {"std_cv", nullptr, &DeliverWaitNs, nullptr, nullptr}; }

TSystem StdCvSystem() {
    return {"std_cv", &PeerRoundtripNsPerItem<TStdCvPool>, &PeerWakeupNs<TStdCvPool>,
            &PeerStopIdleNs<TStdCvPool>};
}

}  // namespace velmora::bench
