// The number of logical processors this process may run on.
#pragma once

#include <cstdint>

namespace velmora {

// Read once, when the program starts (static initialisation), from the set of
// processors the operating system lets this process use; at least 1.
// Thread-safe.
//
// Linux: the process's affinity mask (taskset, a container's cpuset), else
// the processors online. Windows: the process's affinity mask, which covers
// one processor group of at most 64; a process that runs in several groups
// has no mask, and gets the active processors of all groups.
std::int32_t CPUCount() noexcept;

}  // namespace velmora
