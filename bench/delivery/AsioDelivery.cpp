// Boost.Asio's thread_pool (common/AsioPool.h) handing each result to an
// owner that runs an io_context of its own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <stdexcept>

#include "common/AsioPool.h"
#include "common/PeerPool.h"
#include "delivery/Delivery.h"

namespace velmora::bench {
namespace {

// The owner runs an io_context of its own, and each task posts its result
// to it; run_one blocks until a handler has run.
void DeliverWaitNs(const TConfig& Config, std::mt19937& Random, std::vector<double>& Samples) {
    TAsioPool P(Config.Threads);
    WarmPeer(P, Config.Threads);
    boost::asio::io_context Owner(1);
    auto Work = boost::asio::make_work_guard(Owner);
    for (std::int32_t S = 0; S < Config.DeliverSamples; ++S) {
        RandomPause(Random, 1'000, 4'000);
        P.Post([&Owner, &Samples] {
            const std::int64_t Stamp = NowNs();
            boost::asio::post(Owner, [&Samples, Stamp] {
                const std::int64_t Start = NowNs();
                Samples.push_back(static_cast<double>(Start - Stamp));
            });
        });
        if (Owner.run_one() != 1) throw std::runtime_error("asio: the owner's io_context ran nothing");
    }
    Work.reset();
    P.Stop();
}

}  // namespace

TDeliverySystem AsioDelivery() { return {"asio", nullptr, &DeliverWaitNs, nullptr, nullptr}; }

}  // namespace velmora::bench
