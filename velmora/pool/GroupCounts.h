// TGroupCounts: what has become of the work items of one work group
// (velmora/pool/WorkGroup.h).
#pragma once

#include <cstdint>

namespace velmora {

// How a work item of a group, or a task, settled.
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
