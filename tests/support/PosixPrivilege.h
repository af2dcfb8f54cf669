// Linux only: taking away a process's privilege to raise thread priorities,
// so that the host refuses them (Windows asks no privilege for any level, see
// velmora/platform/Thread.h).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace velmora::test {

// For a child process (a death test): gives up the privilege to raise thread
// priorities above the process's level, so that the host refuses them. As
// root that means becoming nobody. False when it could not be given up.
inline bool DropPrivilegeToRaisePriorities() {
    const rlimit NoRaise{0, 0};
    if (setrlimit(RLIMIT_NICE, &NoRaise) != 0) return false;
    if (geteuid() != 0) return true;
    return setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace velmora::test
