#include "logging/disk_space_guard.h"

#include <relaymesh/product.h>

#include "logging/environment.h"
#include "logging/log_switches.h"

namespace CORE {

DiskSpaceGuard::DiskSpaceGuard(LogMutex& mutex) : mutex_{mutex}, systemDrive_{environmentVariable(L"windir")} {
    if (systemDrive_.empty()) systemDrive_ = L"C:";
}

DiskSpace DiskSpaceGuard::checkDiskSpace() {
    ULARGE_INTEGER freeBytes{};
    if (!GetDiskFreeSpaceExW(systemDrive_, nullptr, nullptr, &freeBytes)) return DiskSpace::Enough;

    const bool below = freeBytes.QuadPart < g_logSwitches.diskThreshold;
    const Noted now = below ? Noted::Below : Noted::Above;
    const bool newsToTheMachine = noted_.exchange(now) != now && setMachineFlag(below);
    if (!below) return DiskSpace::Enough;
    return newsToTheMachine ? DiskSpace::JustRanOut : DiskSpace::Exhausted;
}

/// Returns whether the flag said otherwise before.
bool DiskSpaceGuard::setMachineFlag(bool reached) {
    const wstr path = productRegPath() + L"\\Log\\loggedThresholdReached";
    const coresync machine{mutex_};
    if (wstr::readRegistry(path, L"").toBool() == reached) return false;
    wstr{reached ? L"true" : L"false"}.writeRegistry(path, REG_SZ);
    return true;
}

}  // namespace CORE
