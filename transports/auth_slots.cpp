#include "transports/auth_slots.h"

#include <relaymesh/log.h>

#include <optional>

#include "workers/framework.h"

namespace CORE {
namespace {

constexpr ULONGLONG kWarningIntervalMs = 15000;

// Guarded by the channel-list lock.
constinit uint32_t g_slotsTaken = 0;
constinit std::optional<ULONGLONG> g_lastWarning;

}  // namespace

bool AuthThreadIncrement() {
    const coresync lock{g_messaging->channelListLock};
    if (g_slotsTaken < framework().maxAuthenticationThreads) {
        ++g_slotsTaken;
        return true;
    }
    if (const ULONGLONG now = GetTickCount64(); !g_lastWarning || now - *g_lastWarning > kWarningIntervalMs) {
        g_lastWarning = now;
        SysMessage(kWarn, L"rmx channel server: Max AuthThreads running");
    }
    return false;
}

void AuthThreadDecrement() {
    const coresync lock{g_messaging->channelListLock};
    if (g_slotsTaken == 0) {
        SysMessage(kError, L"RMX AuthThreadDecrement WHEN NO THREAD");
    } else {
        --g_slotsTaken;
    }
}

}  // namespace CORE
