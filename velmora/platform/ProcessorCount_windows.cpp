// The processor count on Windows.
#include <velmora/platform/Host.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bit>

namespace velmora::host {

std::int32_t ProcessorCount() noexcept {
    // The process's affinity mask is what it may actually use (narrower than
    // the machine when it was started with one, as `start /affinity` does).
    // The mask covers one processor group; when the process runs in several
    // groups Windows reports no mask (both masks 0), and the count of active
    // processors in all groups stands in.
    DWORD_PTR ProcessMask = 0;
    DWORD_PTR SystemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &ProcessMask, &SystemMask) != 0) {
        const int Count = std::popcount(static_cast<std::uint64_t>(ProcessMask));
        if (Count > 0) return Count;
    }
    const DWORD Active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return Active > 0 ? static_cast<std::int32_t>(Active) : 1;
}

}  // namespace velmora::host
