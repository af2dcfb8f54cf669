#include <velmora/platform/ProcessorCount.h>

#include <sched.h>
#include <unistd.h>

namespace velmora {
namespace {

std::int32_t ReadProcessorCount() noexcept {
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

}  // namespace

std::int32_t CPUCount() noexcept {
    // A function-local static, so that a caller from another static
    // initialiser still gets the real count.
    static const std::int32_t Count = ReadProcessorCount();
    return Count;
}

namespace {
// Reads the count during static initialisation, that is at program start.
[[maybe_unused]] const std::int32_t ReadAtStart = CPUCount();
}  // namespace

}  // namespace velmora
