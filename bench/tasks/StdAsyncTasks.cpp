// std::async's typed path: one std::async(std::launch::async, ...) per item,
// whose future hands the item back to the owner, who takes the values in
// the order it submitted them (get() blocks until that one is in). The
// standard library starts a thread per task and joins it when the value is
// taken; until then the thread keeps its stack, so the owner keeps at most
// InFlight futures open and takes the oldest value before it submits past
// that (a million open futures would be a million threads at once).
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>

#include "peers/PeerBench.h"
#include "tasks/Tasks.h"

namespace velmora::bench {
namespace {

using TItemValue = std::unique_ptr<TRoundtripItem>;

constexpr std::size_t InFlight = 64;

void TypedRoundtrip(std::int64_t Items) {
    std::deque<std::future<TItemValue>> Open;
    std::int64_t Taken = 0;
    auto TakeOldest = [&Open, &Taken] {
        const TItemValue Item = Open.front().get();
        Open.pop_front();
        if (Item) ++Taken;
    };
    for (std::int64_t I = 0; I < Items; ++I) {
        if (Open.size() == InFlight) TakeOldest();
        Open.push_back(std::async(std::launch::async, [Item = TItemValue(new TRoundtripItem{I})]() mutable {
            return std::move(Item);
        }));
    }
    while (!Open.empty()) TakeOldest();
    if (Taken != Items) throw std::runtime_error("std_async: a future gave no value");
}

double TypedRoundtripNsPerItem(const TConfig& Config) {
    return SecondRoundNsPerItem(Config.RoundtripItems, [&] { TypedRoundtrip(Config.RoundtripItems); });
}

}  // namespace

TTaskSystem StdAsyncTasks() { return {"std_async", &TypedRoundtripNsPerItem, nullptr}; }

}  // namespace velmora::bench
