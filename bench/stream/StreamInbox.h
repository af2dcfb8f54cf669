// The owner's side of a peer's stream, as a plain program writes it: each
// result is pushed into a locked queue that notifies a condition variable,
// and the owner sleeps on it until something is there, then takes
// everything in one step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "stream/Stream.h"

namespace velmora::bench {

struct TStreamResult {
    std::int64_t Index;
    std::uint64_t Value;
};

class TStreamInbox {
public:
    void Push(TStreamResult Result) {
        {
            std::lock_guard Lock(FLock);
            FResults.push_back(Result);
        }
        FArrived.notify_one();
    }
    // Blocks until something is queued; moves it all into Into (which must
    // be empty).
    void WaitTakeAll(std::vector<TStreamResult>& Into) {
        std::unique_lock Lock(FLock);
        FArrived.wait(Lock, [this] { return !FResults.empty(); });
        Into.swap(FResults);
    }

private:
    std::mutex FLock;
    std::condition_variable FArrived;
    std::vector<TStreamResult> FResults;
};

// The owner's loop: sleeps until results are there, consumes them all, until
// Items are in.
inline void ConsumeStream(TStreamInbox& Inbox, std::int64_t Items, TStreamTally& Tally) {
    std::vector<TStreamResult> Taken;
    while (Tally.Count() < Items) {
        Inbox.WaitTakeAll(Taken);
        for (const TStreamResult& Result : Taken) Tally.Consume(Result.Index, Result.Value);
        Taken.clear();
    }
}

}  // namespace velmora::bench
