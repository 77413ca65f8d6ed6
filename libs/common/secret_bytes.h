/// Bytes that are zeroed before their memory is given up.
#pragma once

#include <relaymesh/api.h>

#include <memory>
#include <vector>

#include "libs/common/bytes.h"

namespace CORE {

template <class T>
struct WipingAllocator {
    using value_type = T;

    constexpr WipingAllocator() noexcept = default;
    template <class U>
    constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* block, size_t count) noexcept {
        SecureZeroMemory(block, count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }

    friend bool operator==(WipingAllocator, WipingAllocator) noexcept { return true; }
};

/// Growing, shrinking and destruction leave no copy behind.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

[[nodiscard]] inline SecretBytes secretCopy(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace CORE
