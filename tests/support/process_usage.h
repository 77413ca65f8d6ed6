#pragma once

#include <cstddef>

namespace support {

struct ProcessUsage {
    size_t threads;
    size_t handles;
    size_t heapBytes;  ///< In blocks that are in use, over all heaps.
};

/// What this process holds now.
ProcessUsage processUsage();

}  // namespace support
