// Boost.Asio's thread_pool: post() to queue, stop() and join() to end. A
// peer pool (common/PeerPool.h) of both suites.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velmora::bench {

class TAsioPool {
public:
    explicit TAsioPool(std::int32_t Threads) : FPool(static_cast<std::size_t>(Threads)) {}
    ~TAsioPool() { Stop(); }
    TAsioPool(const TAsioPool&) = delete;
    TAsioPool& operator=(const TAsioPool&) = delete;

    template <class F>
    void Post(F&& Task) {
        boost::asio::post(FPool, std::forward<F>(Task));
    }

    void Stop() {
        FPool.stop();
        FPool.join();
    }

private:
    boost::asio::thread_pool FPool;
};

}  // namespace velmora::bench
