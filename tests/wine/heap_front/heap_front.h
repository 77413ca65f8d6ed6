// What the tests of the heap's front end ask of it, from outside, as of any module of the process.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "tests/support/child_process.h"

namespace heap_front {

/// Null while the front end is not loaded.
inline FARPROC entry(const char* name) {
    const HMODULE front = GetModuleHandleW(L"relaymesh_heap.dll");
    return front ? GetProcAddress(front, name) : nullptr;
}

inline bool isOn() {
    const auto on = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(entry("relaymeshHeapFrontIsOn")));
    return on && on();
}

inline size_t bytesInUse() {
    const auto count = reinterpret_cast<size_t (*)()>(reinterpret_cast<void*>(entry("relaymeshHeapFrontBytesInUse")));
    return count ? count() : 0;
}

/// Without Wine's check of the heap, which has the front end stand aside.
inline support::ChildProcess withoutHeapCheck(const std::string& role, const support::Arguments& args = {}) {
    SetEnvironmentVariableW(L"WINEDEBUG", L"-all");
    return support::ChildProcess::role(role, args);
}

/// In a child: a failed expectation ends it with the line that says which.
#define HEAP_EXPECT(condition)                                                                                  \
    do {                                                                                                        \
        if (!(condition)) {                                                                                     \
            support::tellParent(std::string{"failed: "} + #condition + " at line " + std::to_string(__LINE__)); \
            return 1;                                                                                           \
        }                                                                                                       \
    } while (false)

}  // namespace heap_front
