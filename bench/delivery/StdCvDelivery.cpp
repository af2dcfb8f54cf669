// The plain condition-variable pool (common/StdCvPool.h) handing each result
// to an owner without an event loop.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/PeerPool.h"
#include "common/StdCvPool.h"
#include "delivery/Delivery.h"

namespace velmora::bench {
namespace {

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

}  // namespace velmora::bench
