#pragma once

#include <relaymesh/api.h>

#include <cstdio>
#include <string>

namespace soak {

/// Ends this process at once, from any thread: a mesh that has gone wrong may never shut down.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "soak: process %lu: %s\n", GetCurrentProcessId(), what.c_str());
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

}  // namespace soak
