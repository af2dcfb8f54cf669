#include <velmora/platform/ProcessorCount.h>

#include <velmora/platform/Host.h>

namespace velmora {

std::int32_t CPUCount() noexcept {
    // A function-local static, so that a caller from another static
    // initialiser still gets the real count.
    static const std::int32_t Count = host::ProcessorCount();
    return Count;
}

namespace {
// Reads the count during static initialisation, that is at program start.
[[maybe_unused]] const std::int32_t ReadAtStart = CPUCount();
}  // namespace

}  // namespace velmora
