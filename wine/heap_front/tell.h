/// The lines that the heap's front end writes: the library's log does not exist yet when its module loads, and may be
/// in the middle of a block's change when the heap is found damaged.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace CORE::heap_front {

/// One line to the standard error and to a debugger, in that order, since a debugger's line raises an exception that
/// the process's handlers see.
inline void tell(const char* line) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, "relaymesh_heap: %s\n", line);
    if (length <= 0) return;
    DWORD written;
    if (const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE))
        WriteFile(standardError, text, static_cast<DWORD>(std::min<size_t>(length, sizeof text - 1)), &written,
                  nullptr);
    OutputDebugStringA(text);
}

}  // namespace CORE::heap_front
