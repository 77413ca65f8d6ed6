#pragma once

#include "libs/common/bytes.h"

#include <relaymesh/msg_binary.h>

#include <algorithm>
#include <utility>

namespace CORE {

/// Collects pieces in linear time, however small they are.
class GrowingBuffer {
public:
    size_t size() const { return used_; }

    /// False, with nothing changed, when there is no memory.
    bool append(ByteView piece) {
        const size_t needed = used_ + piece.size();
        if (needed > storage_.size && !storage_.resize(std::max(needed, storage_.size + storage_.size / 2)))
            return false;
        std::ranges::copy(piece, storage_.data + used_);
        used_ = needed;
        return true;
    }

    /// Hands the bytes over and starts afresh.
    MsgBinary take() {
        storage_.size = std::exchange(used_, 0);
        return std::move(storage_);
    }

private:
    MsgBinary storage_;
    size_t used_ = 0;
};

}  // namespace CORE
