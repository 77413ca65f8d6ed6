#pragma once

#include <cstddef>

namespace support {

struct ProcessUsage {
    size_t threads;
    size_t handles;
    size_t heapBytes;           ///< In blocks that are in use, over all heaps.
    size_t committedBytes = 0;  ///< Of the process's own memory (not of mapped files or modules): what it costs.
};

/// What this process holds now.
ProcessUsage processUsage();

/// Whether the heap's front end, which the build of the library that runs here loads, has the C runtime's heap
/// functions lead to it.
bool heapFrontEndIsOn();

}  // namespace support
