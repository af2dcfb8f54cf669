// The processor count on Linux.
#include <velmora/platform/Host.h>

#include <sched.h>
#include <unistd.h>

namespace velmora::host {

std::int32_t ProcessorCount() noexcept {
    // The affinity mask is what the process may actually use (it is narrower
    // than the machine under taskset or a container's cpuset); fall back to
    // the online count when it cannot be read.
    cpu_set_t Set;
    CPU_ZERO(&Set);
    if (sched_getaffinity(0, sizeof(Set), &Set) == 0) {
        const int Count = CPU_COUNT(&Set);
        if (Count > 0) return Count;
    }
    const long Online = sysconf(_SC_NPROCESSORS_ONLN);
    return Online > 0 ? static_cast<std::int32_t>(Online) : 1;
}

}  // namespace velmora::host
