#include "libs/common/spare_blocks.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace CORE {
namespace {

constexpr size_t kSmallestSpare = size_t{256} << 10;
constexpr size_t kLargestSpare = size_t{4} << 20;

/// A message on its way in or out has its attachment in one block and its encoding in another.
constinit std::atomic<uint8_t*> g_spares[2]{};

bool isSpareSize(size_t size) {
    return size >= kSmallestSpare && size <= kLargestSpare;
}

}  // namespace

uint8_t* allocateBlock(size_t size) noexcept {
    if (isSpareSize(size)) {
        for (auto& slot : g_spares) {
            uint8_t* const spare = slot.exchange(nullptr);
            const size_t capacity = spare ? _msize(spare) : 0;
            if (capacity >= size && capacity / 2 < size) return spare;
            std::free(spare);  // The sizes in use have changed.
        }
    }
    return static_cast<uint8_t*>(std::malloc(size));
}

void freeBlock(uint8_t* block, size_t usedSize) noexcept {
    if (block && usedSize >= kSmallestSpare && isSpareSize(_msize(block))) {
        for (auto& slot : g_spares) {
            if (uint8_t* vacant = nullptr; slot.compare_exchange_strong(vacant, block)) return;
        }
    }
    std::free(block);
}

void freeSpareBlocks() noexcept {
    for (auto& slot : g_spares) std::free(slot.exchange(nullptr));
}

}  // namespace CORE
