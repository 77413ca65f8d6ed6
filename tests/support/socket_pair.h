#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "libs/common/unique.h"

namespace support {

/// One end of a loopback connection. One thread may read while another writes and a third closes.
class SocketEnd {
public:
    explicit SocketEnd(CORE::UniqueSocket socket);

    /// At least one byte; 0 when the connection has ended, or after `timeoutMs` unless that is 0.
    size_t read(void* buffer, size_t size, DWORD timeoutMs);
    bool write(const void* data, size_t size);

    /// Ends blocked calls. The other end still gets what was written.
    void close();

    /// A read has met the end of the connection.
    bool sawEnd() const { return sawEnd_; }

private:
    void pause(bool forWriting) const;

    const CORE::UniqueSocket socket_;
    std::atomic<bool> closed_{};
    std::atomic<bool> sawEnd_{};
};

using SocketEndPtr = std::unique_ptr<SocketEnd>;

/// Its buffers are small, so that a writer soon blocks when the other end does not read.
std::pair<SocketEndPtr, SocketEndPtr> makeSocketPair();

}  // namespace support
