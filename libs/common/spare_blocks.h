/// `malloc` and `free` for packets and attachments. The heap takes a large block straight from the system, and each of
/// its pages then costs a fault, which is dearer than the copy that fills it. So two are kept from one use to the next.
/// The blocks are malloc's own: either half may be paired with the C library's. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CORE {

/// Null when memory is exhausted.
[[nodiscard]] uint8_t* allocateBlock(size_t size) noexcept;

/// `usedSize` is at most the size that the block was made with.
void freeBlock(uint8_t* block, size_t usedSize) noexcept;

/// At shutdown.
void freeSpareBlocks() noexcept;

}  // namespace CORE
