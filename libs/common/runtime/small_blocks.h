/// The small blocks of the library's busiest objects: texts, bag items, messages and their queues.
///
/// With many threads at once, every `malloc` and `free` waits on the one lock of the C library's heap. Here each
/// thread keeps the blocks that it frees, by size, and trades them with the others in batches, so that a request
/// passes the shared lock only once in many blocks. Blocks of more than `kLargest` bytes come from the heap.
///
/// These blocks are the library's own: only its own code may free them, never `free` and never a host's `delete`.
/// That is why the C++ `new` of the whole library does not come from here, since the containers of the public headers
/// may be emptied by a host; only classes whose objects no host frees take their blocks from here, and only texts that
/// the library's own code allocates and frees. `release` does take a block of `malloc`'s and passes it on.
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
/// Any block of `allocate`, `reallocate` or `malloc`; null is ignored. `usedBytes`, when known, is how much of the
/// block its owner used, at most the size it asked for.
void release(void* block, size_t usedBytes = SIZE_MAX) noexcept;
/// As `realloc`: the contents up to the smaller size stay; null when memory is exhausted, and `block` is kept.
[[nodiscard]] void* reallocate(void* block, size_t size) noexcept;

/// For tests: `admit` may refuse a small block, as an exhausted heap would, and `released` sees each one with the
/// bytes that its owner used before it is kept for reuse. Null members are skipped. While `released` is set, every
/// block is filled when it is kept, as a checking heap does, so that what a new owner leaves unwritten never shows
/// what the last one held.
struct Watch {
    bool (*admit)() = nullptr;
    void (*released)(const void* block, size_t usedBytes) = nullptr;
};
inline constinit Watch g_watch{};

/// When the library is unloaded before the process ends: the threads' ends no longer call into it.
void detach() noexcept;

/// The bytes of the blocks that are given out now, over all threads: what the heap's own count of blocks in use
/// leaves out.
RMX_API size_t bytesInUse() noexcept;

}  // namespace CORE::small_blocks

namespace CORE {

/// The objects of a class that derives from this come from the small blocks, whoever creates or deletes them.
struct SmallBlockObject {
    static void* operator new(size_t size) {
        if (void* const block = small_blocks::allocate(size)) return block;
        throw std::bad_alloc{};
    }
    static void operator delete(void* block, size_t size) noexcept { small_blocks::release(block, size); }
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
    void deallocate(T* block, size_t count) noexcept { small_blocks::release(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const SmallBlockAllocator<U>&) const noexcept {
        return true;
    }
};

/// A queue whose blocks of entries come from the small blocks.
template <class T>
using SmallBlockDeque = std::deque<T, SmallBlockAllocator<T>>;

}  // namespace CORE
