// For a stand-in of a function that the C++ runtime itself calls while it guards a static or starts a thread, such as
// SetEvent or DuplicateHandle: RMX_REAL would enter its own guard again there.
//
//     constinit std::atomic<decltype(&SetEvent)> g_setEvent{};
//     BOOL WINAPI setEvent(HANDLE event) { return support::unguardedReal(g_setEvent, "SetEvent")(event); }
#pragma once

#include <atomic>

#include "wine/stand_in.h"

namespace support {

/// The function that Windows itself has in kernel32 under `name`, found once and kept in `known`.
template <class Function>
Function unguardedReal(std::atomic<Function>& known, const char* name) {
    Function function = known.load();
    if (!function) known = function = reinterpret_cast<Function>(standin::exportOf(L"kernel32.dll", name));
    return function;
}

}  // namespace support
