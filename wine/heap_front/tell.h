/// The lines that the heap's front end writes: the library's log does not exist yet when its module loads, and may be
/// in the middle of a block's change when the heap is found damaged.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace CORE::heap_front {

/// A line with the front end's name before it and its end after it, cut to fit.
struct Line {
    char text[256];
    size_t length = 0;

    explicit Line(const char* line) {
        const int written = std::snprintf(text, sizeof text, "relaymesh_heap: %s\n", line);
        if (written > 0) length = std::min<size_t>(static_cast<size_t>(written), sizeof text - 1);
    }
};

/// One line to a debugger alone.
inline void tellDebugger(const char* line) {
    OutputDebugStringA(Line{line}.text);
}

/// One line to the standard error and to a debugger, in that order, since a debugger's line raises an exception that
/// the process's handlers see.
inline void tell(const char* line) {
    const Line said{line};
    if (said.length == 0) return;
    DWORD written;
    if (const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE))
        WriteFile(standardError, said.text, static_cast<DWORD>(said.length), &written, nullptr);
    OutputDebugStringA(said.text);
}

}  // namespace CORE::heap_front
