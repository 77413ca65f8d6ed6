// What the tests of the heap's front end ask of it, from outside, as of any module of the process.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace heap_front {

/// Null while the front end is not loaded.
inline FARPROC entry(const char* name, HMODULE front = GetModuleHandleW(L"relaymesh_heap.dll")) {
    return front ? GetProcAddress(front, name) : nullptr;
}

/// Of the module loaded first, or of the copy given.
inline bool isOn(HMODULE front = GetModuleHandleW(L"relaymesh_heap.dll")) {
    const auto on = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(entry("relaymeshHeapFrontIsOn", front)));
    return on && on();
}

/// Blocks lie in spans of 64 KiB, each of which serves one size at a time.
constexpr size_t kSpanBytes = 64 << 10;

/// The start of the span that holds the block.
inline uintptr_t spanOf(const void* block) {
    return reinterpret_cast<uintptr_t>(block) & ~(kSpanBytes - 1);
}

inline size_t bytesInUse() {
    const auto count = reinterpret_cast<size_t (*)()>(reinterpret_cast<void*>(entry("relaymeshHeapFrontBytesInUse")));
    return count ? count() : 0;
}

inline size_t bytesCommitted() {
    const auto count =
        reinterpret_cast<size_t (*)()>(reinterpret_cast<void*>(entry("relaymeshHeapFrontBytesCommitted")));
    return count ? count() : 0;
}

/// Without Wine's check of the heap, which has the front end stand aside.
inline support::ChildProcess withoutHeapCheck(const std::string& role, const support::Arguments& args = {}) {
    SetEnvironmentVariableW(L"WINEDEBUG", L"-all");
    return support::ChildProcess::role(role, args);
}

/// With Wine's check of the heap, as the suite runs, under which the front end stands aside.
inline support::ChildProcess withHeapCheck(const std::string& role, const support::Arguments& args = {}) {
    SetEnvironmentVariableW(L"WINEDEBUG", L"-all,warn+heap,err+heap");
    return support::ChildProcess::role(role, args);
}

/// What the process writes to its standard error while `work` runs, such as the lines of the front end.
inline std::string standardErrorDuring(const std::function<void()>& work) {
    const std::wstring path = support::makeTempFolder() + L"\\stderr.txt";
    {
        const support::StandardErrorTo redirected{path};
        work();
    }
    return support::readFile(path);
}

/// What a child told its parent, how it ended and what it wrote to its standard error, such as the front end's lines.
struct Ended {
    std::vector<std::string> said;
    std::optional<DWORD> exitCode;
    std::string standardError;
};

/// Runs the child that `start` begins until it ends.
inline Ended runToItsEnd(const std::function<support::ChildProcess()>& start) {
    Ended ended;
    ended.standardError = standardErrorDuring([&] {
        auto child = start();
        while (const auto line = child.readLine()) ended.said.push_back(*line);
        ended.exitCode = child.wait();
    });
    return ended;
}

/// Runs a role without Wine's check of the heap, for one case of a table, until it ends.
inline Ended caseToItsEnd(const std::string& role, const wchar_t* what) {
    return runToItsEnd([&] { return withoutHeapCheck(role, {what}); });
}

/// In a child: a failed expectation ends it with the line that says which.
#define HEAP_EXPECT(condition)                                                                                  \
    do {                                                                                                        \
        if (!(condition)) {                                                                                     \
            support::tellParent(std::string{"failed: "} + #condition + " at line " + std::to_string(__LINE__)); \
            return 1;                                                                                           \
        }                                                                                                       \
    } while (false)

/// The first two words of a block: a free block's words, as a program that goes on reading its block after `free`
/// meets them.
struct Words {
    uintptr_t first, second;
    bool operator==(const Words&) const = default;
};

/// The inverse of an odd number modulo 2^64: right in its lowest 3 bits, twice as many with each step.
constexpr uint64_t inverseOf(uint64_t odd) {
    uint64_t inverse = odd;
    for (int step = 0; step < 5; ++step) inverse *= 2 - odd * inverse;
    return inverse;
}

inline uintptr_t address(const void* block) {
    return reinterpret_cast<uintptr_t>(block);
}

/// Read and written through volatile words, so that the compiler assumes nothing of a freed block.
inline Words wordsOf(const void* block) {
    const auto* const words = static_cast<const volatile uintptr_t*>(block);
    return {words[0], words[1]};
}

inline void write(void* block, Words words) {
    auto* const to = static_cast<volatile uintptr_t*>(block);
    to[0] = words.first;
    to[1] = words.second;
}

/// The offset of a block within its span.
inline uintptr_t withinSpan(const void* block) {
    return address(block) & (kSpanBytes - 1);
}

}  // namespace heap_front
