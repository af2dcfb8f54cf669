// Boost.Asio's typed path: each task is posted to the thread_pool
// (common/AsioPool.h), and posts a handler carrying its item, as its value,
// back to an io_context that the owner runs; the owner's run() returns once
// the last handler has taken its value.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <stdexcept>

#include "common/AsioPool.h"
#include "common/PeerPool.h"
#include "peers/PeerBench.h"
#include "tasks/Tasks.h"

namespace velmora::bench {
namespace {

void TypedRoundtrip(TAsioPool& P, boost::asio::io_context& Owner, std::int64_t Items) {
    std::int64_t Taken = 0;
    // Keeps run() going while results are still on their way; the last
    // handler lets it go.
    auto Waiting = boost::asio::make_work_guard(Owner);
    for (std::int64_t I = 0; I < Items; ++I) {
        P.Post([&Owner, &Taken, &Waiting, Items, Item = new TRoundtripItem{I}] {
            boost::asio::post(Owner, [&Taken, &Waiting, Items, Item] {
                delete Item;
                if (++Taken == Items) Waiting.reset();
            });
        });
    }
    Owner.restart();
    Owner.run();
    if (Taken != Items) throw std::runtime_error("asio: the owner's io_context stopped before every value");
}

double TypedRoundtripNsPerItem(const TConfig& Config) {
    TAsioPool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    boost::asio::io_context Owner(1);  // one thread runs it: this one
    const double PerItem =
        SecondRoundNsPerItem(Config.RoundtripItems, [&] { TypedRoundtrip(P, Owner, Config.RoundtripItems); });
    P.Stop();
    return PerItem;
}

}  // namespace

TTaskSystem AsioTasks() { return {"asio", &TypedRoundtripNsPerItem, nullptr}; }

}  // namespace velmora::bench
