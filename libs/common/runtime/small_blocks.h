/// The small blocks of the library's busiest objects: bag items and lists, messages, waits, work items and the
/// queues of the pools.
///
/// With many threads at once, every `malloc` and `free` waits on the one lock of the C library's heap. Here each
/// thread keeps the blocks that it frees, by size, and trades them with the others in batches, so that a request
/// passes the shared lock only once in many blocks. Blocks of more than `kLargest` bytes come from the heap.
///
/// These blocks are the library's own: only its own code may free them, never `free` and never a host's `delete`.
/// That is why the C++ `new` of the whole library does not come from here, since the containers of the public headers
/// may be emptied by a host: only classes whose objects no host frees take their blocks from here. Texts stay on the C
/// library's heap, since their buffers are blocks of `malloc`'s on which callers may rely. `release` does take a block
/// of `malloc`'s.
#pragma once

#include <relaymesh/api.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>

namespace CORE::small_blocks {

/// Larger blocks come from the heap.
inline constexpr size_t kLargest = 1024;

/// Null when memory is exhausted.
[[nodiscard]] void* allocate(size_t size) noexcept;
/// Any block of `allocate` or of `malloc`; null is ignored.
void release(void* block) noexcept;

/// When the library is unloaded before the process ends: the threads' ends no longer call into it.
void detach() noexcept;

/// The bytes of the blocks that are given out now, over all threads: what the heap's own count of blocks in use
/// leaves out.
size_t bytesInUse() noexcept;

}  // namespace CORE::small_blocks

namespace CORE {

/// The objects of a class that derives from this come from the small blocks, whoever creates or deletes them.
struct SmallBlockObject {
    static void* operator new(size_t size) {
        if (void* const block = small_blocks::allocate(size)) return block;
        throw std::bad_alloc{};
    }
    static void operator delete(void* block) noexcept { small_blocks::release(block); }
};

/// For the containers of the library's own queues and lists.
template <class T>
struct SmallBlockAllocator {
    using value_type = T;

    SmallBlockAllocator() = default;
    template <class U>
    SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length{};
        if (void* const block = small_blocks::allocate(count * sizeof(T))) return static_cast<T*>(block);
        throw std::bad_alloc{};
    }
    void deallocate(T* block, size_t) noexcept { small_blocks::release(block); }

    template <class U>
    bool operator==(const SmallBlockAllocator<U>&) const noexcept {
        return true;
    }
};

/// A queue whose blocks of entries come from the small blocks.
template <class T>
using SmallBlockDeque = std::deque<T, SmallBlockAllocator<T>>;

}  // namespace CORE
