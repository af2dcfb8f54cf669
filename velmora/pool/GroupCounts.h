// TGroupCounts: what has become of the work items of one work group
// (velmora/pool/WorkGroup.h).
#pragma once

#include <cstdint>

namespace velmora {

// How a work item of a group, or a task, settled. This is the one statement
// of which cause settles an item as what (WorkGroup.h, TaskItem.h and
// velmora/tasks/Task.h point here):
//
//   what became of the item                                  it settles as
//   its report reached a result drain                        Done, unless a row below applies
//   its worker callback threw (for a task: its work threw)   Failed
//   its report was lost for want of memory                   Failed (a task as it ran: what it made is in it)
//   removed from the work queue: CancelAll, Withdraw, Clear, Cancelled
//     its group's Cancel
//   its report removed by Clear                              Cancelled
//   out when its group was cancelled or destroyed (queued,   Cancelled
//     running, or reported and not yet drained)
//   running when a CancelAll came                            Cancelled
//   its result freed because the pool was stopping           Cancelled (nothing was handed out)
//   out when the pool was destroyed                          Cancelled in its group's counts (no task
//                                                              is settled then, nor any callback called)
//
// "Done" thus means that what the item reported was handed out. A task
// settles in its group as it was settled itself, even when its continuation
// cancelled the group meanwhile.
enum class TSettled : std::uint8_t { Done, Failed, Cancelled };

struct TGroupCounts {
    std::uint64_t Added = 0;      // items added through the group, follow-up work included
    std::uint64_t Done = 0;       // ran, and what they reported was handed out
    std::uint64_t Failed = 0;     // their worker callback threw (or their report was lost)
    std::uint64_t Cancelled = 0;  // removed, cancelled, or their report dropped or cleared

    // Added and not yet settled: queued, running, or reported and not yet
    // drained.
    std::uint64_t Out() const noexcept { return Added - Done - Failed - Cancelled; }

    friend bool operator==(const TGroupCounts&, const TGroupCounts&) = default;
};

}  // namespace velmora
