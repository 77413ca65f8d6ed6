#include "tests/support/process_usage.h"

#include <relaymesh/api.h>

#include <tlhelp32.h>

#include <cstdint>
#include <span>

#include "libs/common/unique.h"

namespace support {
namespace {

size_t countThreads() {
    const CORE::UniqueFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)};
    THREADENTRY32 thread{.dwSize = sizeof thread};
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot.get(), &thread); more; more = Thread32Next(snapshot.get(), &thread)) {
        count += thread.th32OwnerProcessID == GetCurrentProcessId();
    }
    return count;
}

// Wine's GetProcessHandleCount answers 0. Handles are multiples of four and the lowest free one is given out first,
// so none lies beyond a long run of free ones.
size_t countHandles() {
    constexpr size_t kLongRun = 2048;
    size_t count = 0;
    for (size_t index = 1, lastUsed = 0; index < lastUsed + kLongRun; ++index) {
        DWORD flags;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(index * 4), &flags)) continue;
        ++count;
        lastUsed = index;
    }
    return count;
}

/// Null while the heap's front end is not loaded.
FARPROC frontEndEntry(const char* name) {
    const HMODULE front = GetModuleHandleW(L"relaymesh_heap.dll");
    return front ? GetProcAddress(front, name) : nullptr;
}

/// The small blocks of the heap's front end: no heap holds them.
size_t countFrontEndBytes() {
    const FARPROC count = frontEndEntry("relaymeshHeapFrontBytesInUse");
    return count ? reinterpret_cast<size_t (*)()>(reinterpret_cast<void*>(count))() : 0;
}

size_t countHeapBytes() {
    HANDLE heaps[64];
    size_t bytes = countFrontEndBytes();
    for (const HANDLE heap : std::span{heaps}.first(GetProcessHeaps(std::size(heaps), heaps))) {
        HeapLock(heap);
        for (PROCESS_HEAP_ENTRY block{}; HeapWalk(heap, &block);) {
            if (block.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += block.cbData;
        }
        HeapUnlock(heap);
    }
    return bytes;
}

size_t countCommittedBytes() {
    size_t bytes = 0;
    MEMORY_BASIC_INFORMATION region;
    for (uintptr_t at = 0; VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == sizeof region;
         at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
    }
    return bytes;
}

}  // namespace

ProcessUsage processUsage() {
    return {countThreads(), countHandles(), countHeapBytes(), countCommittedBytes()};
}

bool heapFrontEndIsOn() {
    const FARPROC on = frontEndEntry("relaymeshHeapFrontIsOn");
    return on && reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(on))();
}

}  // namespace support
