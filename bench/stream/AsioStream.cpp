// Boost.Asio's thread_pool (common/AsioPool.h): one task per item, each
// posting its result to an io_context that the owner runs until every
// result is in.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/AsioPool.h"
#include "stream/Stream.h"

namespace velmora::bench {
namespace {

double CpuNsPerItem(const TConfig& Config) {
    TAsioPool Pool(StreamWorkers);
    const double PerItem = MeasureStream("asio", Config, [&](std::int64_t Items, TStreamTally& Tally) {
        boost::asio::io_context Owner(1);
        auto Work = boost::asio::make_work_guard(Owner);
        for (std::int64_t I = 0; I < Items; ++I) {
            Pool.Post([&, I] {
                const std::uint64_t Value = ItemWork(static_cast<std::uint64_t>(I));
                boost::asio::post(Owner, [&, I, Value] {
                    Tally.Consume(I, Value);
                    if (Tally.Count() == Items) Work.reset();  // run() returns
                });
            });
        }
        Owner.run();
    });
    Pool.Stop();
    return PerItem;
}

}  // namespace

TStreamSystem AsioStream() { return {"asio", &CpuNsPerItem}; }

}  // namespace velmora::bench
