// Add + Pop on this pool's work queue against the same two steps on a bare
// std::mutex + std::deque, the least a locked queue can cost.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <velmora/pool/VelmoraMessageQueue.h>
#include "peers/Systems.h"

namespace velmora::bench {
namespace {

class TBareQueue {
public:
    void Add(TObject* Obj) {
        std::lock_guard Lock(FLock);
        FItems.push_back(Obj);
    }
    TObject* Pop() {
        std::lock_guard Lock(FLock);
        if (FItems.empty()) return nullptr;
        TObject* Oldest = FItems.front();
        FItems.pop_front();
        return Oldest;
    }

private:
    std::mutex FLock;
    std::deque<TObject*> FItems;
};

template <class Queue>
double PairsOnOneThread(std::int64_t Pairs) {
    Queue Q;
    TObject Item;
    std::int64_t Missing = 0;
    const std::int64_t Begin = NowNs();
    for (std::int64_t I = 0; I < Pairs; ++I) {
        Q.Add(&Item);
        if (Q.Pop() != &Item) ++Missing;
    }
    const std::int64_t End = NowNs();
    if (Missing != 0) return -1;  // cannot happen; keeps the pops observable
    return static_cast<double>(End - Begin) / static_cast<double>(Pairs);
}

template <class Queue>
double PairsOnTwoThreads(std::int64_t Pairs) {
    Queue Q;
    TObject Item;
    std::atomic<bool> Go{false};
    std::int64_t End = 0;
    std::thread Consumer([&] {
        while (!Go.load()) {
        }
        for (std::int64_t Got = 0; Got < Pairs;)
            if (Q.Pop() != nullptr) ++Got;
        End = NowNs();
    });
    const std::int64_t Begin = NowNs();
    Go.store(true);
    for (std::int64_t I = 0; I < Pairs; ++I) Q.Add(&Item);
    Consumer.join();
    return static_cast<double>(End - Begin) / static_cast<double>(Pairs);
}

}  // namespace

double QueuePairNs1t(bool Bare, const TConfig& Config) {
    return Bare ? PairsOnOneThread<TBareQueue>(Config.QueuePairs)
                : PairsOnOneThread<TVelmoraMessageQueue>(Config.QueuePairs);
}

double QueuePairNs2t(bool Bare, const TConfig& Config) {
    return Bare ? PairsOnTwoThreads<TBareQueue>(Config.QueuePairs)
                : PairsOnTwoThreads<TVelmoraMessageQueue>(Config.QueuePairs);
}

}  // namespace velmora::bench
