// The number of logical processors this process may run on.
#pragma once

#include <cstdint>

namespace velmora {

// Read once, when the program starts (static initialisation), from the set of
// processors the operating system lets this process use; at least 1.
// Thread-safe.
std::int32_t CPUCount() noexcept;

}  // namespace velmora
