/// Loading a library at run time, and finding its functions.
#pragma once

#include "libs/common/unique.h"

namespace CORE {

/// Shows the user no error box. Null, with the thread's last error, on failure.
[[nodiscard]] inline UniqueModule loadLibraryQuietly(const wchar_t* file) {
    DWORD previousMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    UniqueModule module{LoadLibraryW(file)};
    const DWORD error = GetLastError();
    SetThreadErrorMode(previousMode, nullptr);
    SetLastError(error);
    return module;
}

/// Null when the module exports no such name.
template <class Function>
[[nodiscard]] Function entryOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace CORE
