/// The per-thread caches of small blocks that the front end puts before the C runtime's heap.
///
/// With many threads at once, every `malloc` and `free` would wait on the one lock of the C runtime's heap. Here each
/// thread keeps the blocks that it frees, by size, and trades them with the others in batches, so that a thread passes
/// a shared lock only once in many blocks. All blocks lie in one reserved range, in spans that each hold a single size,
/// so that a block's address tells whether it is one of these and how large it is.
#pragma once

#include <cstddef>

namespace CORE::small_blocks {

/// Larger blocks come from the heap.
inline constexpr size_t kLargest = 1024;

/// Reserves the range and the slot that tells of a thread's end. False when either is not to be had; nothing is
/// given out then.
[[nodiscard]] bool start() noexcept;

/// Null when the size is above `kLargest` or the range is full.
[[nodiscard]] void* allocate(size_t size) noexcept;

/// Whether the block lies in the range, that is, was given out by `allocate`.
[[nodiscard]] bool holds(const void* block) noexcept;

/// For a block that the range holds. Once the process ends no lock is taken, so a block freed then may stay unused.
void release(void* block) noexcept;

/// The bytes that a block of the range can hold: at least what was asked for.
[[nodiscard]] size_t usableSize(const void* block) noexcept;

/// The bytes of the blocks given out now, over all threads: what a walk of the heaps does not see.
[[nodiscard]] size_t bytesInUse() noexcept;

}  // namespace CORE::small_blocks
