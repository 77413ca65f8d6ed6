#include "logging/crash/crash_state.h"

#include <relaymesh/crash.h>

namespace CORE {

constinit ProcessWide<CrashState> g_crashState;

namespace {

constexpr size_t kEmergencyReserveBytes = size_t{64} * 1024;

constinit thread_local bool t_noReports = false;

}  // namespace

CrashState::CrashState()
    : emergencyReserve_{VirtualAlloc(nullptr, kEmergencyReserveBytes, MEM_COMMIT, PAGE_READWRITE)} {}

void CrashState::prepareForDump() {
    const coresync turn{lock};
    emergencyReserve_.reset();
    EnablePrivilege(L"SeTcbPrivilege", TRUE);
    EnablePrivilege(L"SeDebugPrivilege", TRUE);
}

CrashGuard::CrashGuard() : entered_{!std::exchange(t_noReports, true)} {}

CrashGuard::~CrashGuard() {
    if (entered_) t_noReports = false;
}

void EnableStackTrace(bool enable) {
    t_noReports = !enable;
}

}  // namespace CORE
