// Lets a test refuse this process the sections of direct channels, so that it sees what becomes of a direct channel
// that cannot be made. A program that includes it replaces CreateFileMappingA once:
//
//     RMX_REPLACE(CreateFileMappingA, support::createFileMappingUnlessDirect);
#pragma once

#include <windows.h>

#include <atomic>
#include <string_view>

#include "wine/stand_in.h"

namespace support {

/// While true, this process cannot make the section of a direct channel.
inline constinit std::atomic<bool> g_refuseDirectSections{};

inline HANDLE WINAPI createFileMappingUnlessDirect(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protection,
                                                   DWORD sizeHigh, DWORD sizeLow, const char* name) {
    if (g_refuseDirectSections && name && std::string_view{name}.find("pelm_sharedMem_") != std::string_view::npos) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return RMX_REAL(L"kernel32.dll", CreateFileMappingA)(file, attributes, protection, sizeHigh, sizeLow, name);
}

}  // namespace support
