// Boost.Asio's thread_pool: post() to queue, stop() and join() to end.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "PeerBench.h"
#include "Systems.h"

namespace velmora::bench {
namespace {

// Gives the shared peer measurement templates a pool they can construct with a thread count, post
// to, and stop.
class TAsioPool {
public:
    explicit TAsioPool(std::int32_t Threads) : FPool(static_cast<std::size_t>(Threads)) {}
    // Stopping in the destructor means no worker thread runs on after the pool is gone.
    ~TAsioPool() { Stop(); }
    TAsioPool(const TAsioPool&) = delete;
    TAsioPool& operator=(const TAsioPool&) = delete;

    template <class F>
    void Post(F&& Task) {
        boost::asio::post(FPool, std::forward<F>(Task));
    }

    void Stop() {
        // Asio's stop() ends the threads as soon as possible, so function objects still queued may
        // never run.
        FPool.stop();
        FPool.join();
    }

private:
    boost::asio::thread_pool FPool;
};

}  // namespace

TSystem AsioSystem() {
    // The name "asio" must match a Systems column in the harness for its figures to be printed.
    return {"asio", &PeerRoundtripNsPerItem<TAsioPool>, &PeerWakeupNs<TAsioPool>, &PeerStopIdleNs<TAsioPool>};
}

}  // namespace velmora::bench
