// oneTBB: a task_group run in an arena of two worker slots (and one for this
// thread, to hand the tasks over), one task per item, each pushing its
// result into the owner's inbox; the owner waits on that, not in TBB, and
// waits for the group at the end. The scheduler is sized to the two workers
// and finalized (its threads joined) afterwards.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <new>

#include "stream/Stream.h"
#include "stream/StreamInbox.h"

namespace velmora::bench {
namespace {

double CpuNsPerItem(const TConfig& Config) {
    tbb::task_scheduler_handle Handle(tbb::attach{});
    double PerItem = 0;
    {
        tbb::global_control Control(tbb::global_control::max_allowed_parallelism, StreamWorkers + 1);
        tbb::task_arena Arena(StreamWorkers + 1, 1);
        TStreamInbox Inbox;
        PerItem = MeasureStream("tbb", Config, [&](std::int64_t Items, TStreamTally& Tally) {
            tbb::task_group Group;
            Arena.execute([&] {
                for (std::int64_t I = 0; I < Items; ++I)
                    Group.run([&Inbox, I] { Inbox.Push({I, ItemWork(static_cast<std::uint64_t>(I))}); });
            });
            ConsumeStream(Inbox, Items, Tally);
            Arena.execute([&] { Group.wait(); });
        });
    }
    (void)tbb::finalize(Handle, std::nothrow);
    return PerItem;
}

}  // namespace

TStreamSystem TbbStream() { return {"tbb", &CpuNsPerItem}; }

}  // namespace velmora::bench
