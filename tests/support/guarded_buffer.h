#pragma once

#include <cstring>

#include "libs/common/bytes.h"
#include "libs/common/unique.h"

namespace support {

/// A copy of some bytes that ends at a no-access page, so that a reader which goes one byte too far crashes.
class GuardedBuffer {
public:
    /// Room for copies of up to `capacity` bytes; placing many in turn is much cheaper than a buffer for each.
    explicit GuardedBuffer(size_t capacity) : room_{(capacity + kPage - 1) / kPage * kPage} {
        pages_.reset(static_cast<uint8_t*>(VirtualAlloc(nullptr, room_ + kPage, MEM_RESERVE, PAGE_NOACCESS)));
        if (room_ != 0) VirtualAlloc(pages_.get(), room_, MEM_COMMIT, PAGE_READWRITE);
    }

    explicit GuardedBuffer(CORE::ByteView bytes) : GuardedBuffer{bytes.size()} { place(bytes); }

    CORE::ByteSpan place(CORE::ByteView bytes) {
        placed_ = CORE::ByteSpan{pages_.get(), room_}.last(bytes.size());
        std::ranges::copy(bytes, placed_.begin());
        return placed_;
    }

    CORE::ByteSpan bytes() const { return placed_; }

private:
    static constexpr size_t kPage = 4096;
    static void freePages(uint8_t* pages) { VirtualFree(pages, 0, MEM_RELEASE); }

    size_t room_;
    CORE::Unique<uint8_t*, freePages> pages_;
    CORE::ByteSpan placed_;
};

}  // namespace support
