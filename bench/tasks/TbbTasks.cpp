// oneTBB's typed path: a tbb::task_group with one task per item, each
// putting its item, as its value, into the item's own slot; the owner waits
// for the group (wait(), in which it runs queued tasks itself, as a TBB
// owner does) and then takes every value from the slots. The group runs in
// a task_arena of TConfig::Threads worker slots and one kept for this
// thread; the scheduler is sized to match and finalized (its threads
// joined) at the end, as for the pools' measurements (peers/TbbSystem.cpp).
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "peers/PeerBench.h"
#include "tasks/Tasks.h"

namespace velmora::bench {
namespace {

using TItemValue = std::unique_ptr<TRoundtripItem>;

// Slots has an empty slot per item; it is empty again afterwards.
void TypedRoundtrip(tbb::task_arena& Arena, std::vector<TItemValue>& Slots) {
    const auto Items = static_cast<std::int64_t>(Slots.size());
    Arena.execute([&] {
        tbb::task_group Group;
        for (std::int64_t I = 0; I < Items; ++I) {
            // Each task writes its own slot only.
            Group.run([&Slots, I, Item = new TRoundtripItem{I}] {
                Slots[static_cast<std::size_t>(I)].reset(Item);
            });
        }
        Group.wait();
    });
    std::int64_t Taken = 0;
    for (TItemValue& Slot : Slots) {
        if (Slot) ++Taken;
        Slot.reset();
    }
    if (Taken != Items) throw std::runtime_error("tbb: a task left its slot empty");
}

// Every worker has run a few busy tasks.
void Warm(tbb::task_arena& Arena, std::int32_t Threads) {
    Arena.execute([Threads] {
        tbb::task_group Group;
        for (std::int32_t I = 0; I < 4 * Threads; ++I) {
            Group.run([] {
                const std::int64_t Until = NowNs() + 200'000;
                while (NowNs() < Until) {
                }
            });
        }
        Group.wait();
    });
}

double TypedRoundtripNsPerItem(const TConfig& Config) {
    tbb::task_scheduler_handle Handle(tbb::attach{});
    double PerItem = 0;
    {
        tbb::global_control Control(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(Config.Threads) + 1);
        tbb::task_arena Arena(Config.Threads + 1, 1);
        Warm(Arena, Config.Threads);
        // The slots are the owner's, made once: the untimed round has
        // touched their memory, as it has every other system's queues.
        std::vector<TItemValue> Slots(static_cast<std::size_t>(Config.RoundtripItems));
        PerItem = SecondRoundNsPerItem(Config.RoundtripItems, [&] { TypedRoundtrip(Arena, Slots); });
    }
    (void)tbb::finalize(Handle, std::nothrow);
    return PerItem;
}

}  // namespace

TTaskSystem TbbTasks() { return {"tbb", &TypedRoundtripNsPerItem, nullptr}; }

}  // namespace velmora::bench
