#pragma once

#include "libs/common/bytes.h"
#include "libs/common/spare_blocks.h"

#include <relaymesh/msg_binary.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace CORE {

/// A payload with room in front of it and behind it, so that a packet can be built around it without a copy.
class McBinary : public MsgBinary {
public:
    static constexpr size_t kHeadRoom = 128;
    static constexpr size_t kTailRoom = 64;

    McBinary() = default;

    /// `count` bytes that are not initialised. `data` is null when there is no memory for them.
    explicit McBinary(size_t count, size_t headRoom = kHeadRoom, size_t tailRoom = kTailRoom);

    /// A copy of `source`, on the same terms.
    explicit McBinary(ByteView source);

    size_t headRoom() const { return static_cast<size_t>(data - buffer_.get()); }
    size_t tailRoom() const { return tailRoom_; }

    /// Makes head room of the first `count` bytes.
    void consume(size_t count);

private:
    struct FreeBlock {
        size_t size;
        void operator()(uint8_t* block) const { freeBlock(block, size); }
    };

    std::unique_ptr<uint8_t[], FreeBlock> buffer_{nullptr, {0}};
    size_t tailRoom_ = 0;
};

}  // namespace CORE
