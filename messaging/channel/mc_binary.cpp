#include "messaging/channel/mc_binary.h"

#include <algorithm>

namespace CORE {

McBinary::McBinary(size_t count, size_t headRoom, size_t tailRoom)
    : buffer_{allocateBlock(headRoom + count + tailRoom), {count}} {
    if (!buffer_) return;
    owned = false;
    data = buffer_.get() + headRoom;
    size = count;
    tailRoom_ = tailRoom;
}

McBinary::McBinary(ByteView source) : McBinary{source.size()} {
    if (data) std::ranges::copy(source, data);
}

void McBinary::consume(size_t count) {
    data += count;
    size -= count;
}

}  // namespace CORE
