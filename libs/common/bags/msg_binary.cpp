#include <relaymesh/msg_binary.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <utility>

#include "libs/common/spare_blocks.h"

namespace CORE {
namespace {

/// Wipes the whole block, not just `size` bytes of it: callers shorten a buffer by lowering that field.
void freeBytes(uint8_t* block, size_t size, bool wipe) {
    if (block && wipe) SecureZeroMemory(block, _msize(block));
    freeBlock(block, size);
}

/// A new block of `capacity` bytes that begins with as much of `content` as fits; null when memory is exhausted.
uint8_t* allocateCopy(std::span<const uint8_t> content, size_t capacity) {
    uint8_t* const block = allocateBlock(capacity);
    if (block) std::copy_n(content.begin(), std::min(content.size(), capacity), block);
    return block;
}

size_t offsetOf(const void* address, const MsgBinary& buffer) {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(buffer.data);
}

bool ownsAddress(const MsgBinary& buffer, const void* address) {
    return buffer.owned && offsetOf(address, buffer) < buffer.size;
}

}  // namespace

MsgBinary::MsgBinary(const void* source, size_t count, bool copy, bool own, bool wipeBytes) noexcept {
    set(source, count, copy, own, wipeBytes);
}

MsgBinary::MsgBinary(MsgBinary&& other) noexcept : wipe{other.wipe} {
    take(other);
}

MsgBinary& MsgBinary::operator=(MsgBinary&& other) noexcept {
    take(other);
    wipe = wipe || other.wipe;
    return *this;
}

MsgBinary::~MsgBinary() {
    clear();
}

bool MsgBinary::set(const void* source, size_t count, bool copy, bool own, bool wipeBytes) noexcept {
    wipe = wipe || wipeBytes;
    const auto* content = static_cast<const uint8_t*>(source);
    if (!copy && !ownsAddress(*this, source)) {
        clear();
        owned = own;
        data = const_cast<uint8_t*>(content);
        size = count;
        return true;
    }

    const bool nothingToCopy = !content || count == 0;
    uint8_t* block = nothingToCopy ? nullptr : allocateCopy({content, count}, count);
    clear();
    if (!block) return nothingToCopy;
    data = block;
    size = count;
    return true;
}

bool MsgBinary::append(const void* source, size_t count) noexcept {
    if (count == 0) return true;
    if (count > SIZE_MAX - size) return false;

    // Growing may move the bytes, and a source that lies among them.
    const bool fromSelf = ownsAddress(*this, source);
    const size_t sourceOffset = offsetOf(source, *this);
    const size_t end = size;
    if (!resize(end + count)) return false;
    std::memmove(data + end, fromSelf ? data + sourceOffset : source, count);
    return true;
}

bool MsgBinary::resize(size_t count) noexcept {
    if (count == 0) {
        clear();
        return true;
    }

    // realloc leaves the old bytes behind when it moves a block, so secrets are moved by hand.
    const bool reallocate = data && owned && !wipe;
    auto* block = reallocate ? static_cast<uint8_t*>(std::realloc(data, count)) : allocateCopy(bytes(), count);
    if (!block) return false;
    if (!reallocate) clear();
    data = block;
    size = count;
    return true;
}

void MsgBinary::clear() noexcept {
    if (owned) freeBytes(data, size, wipe);
    owned = true;
    data = nullptr;
    size = 0;
}

void MsgBinary::take(MsgBinary& other) noexcept {
    if (&other == this) return;
    clear();
    owned = std::exchange(other.owned, true);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
}

}  // namespace CORE
