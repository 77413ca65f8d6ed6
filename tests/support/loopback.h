// Bare TCP on the loopback interface: a caller that is no framework, and somebody on the line between two that are.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/socket_pair.h"

namespace support {

/// These throw std::runtime_error on failure.
CORE::UniqueSocket listenOn(uint16_t port);
SocketEndPtr callPort(uint16_t port);

/// Null when nobody has called by the deadline.
SocketEndPtr acceptCall(const CORE::UniqueSocket& listener);

/// What arrives until the other side ends the connection; nothing when it has not by the deadline.
std::optional<std::string> readToEnd(SocketEnd& end);

/// Passes one connection on to `serverPort` and records both directions.
class WireTap {
public:
    explicit WireTap(uint16_t serverPort);
    ~WireTap();

    uint16_t port() const { return port_; }
    std::string heard() const;

    /// Damages the last byte of what the client sends next.
    void flipNextByte() { flip_ = true; }

private:
    void relay(SocketEnd& from, SocketEnd& to, bool fromClient);

    const uint16_t port_;
    const CORE::UniqueSocket listener_;
    std::atomic<bool> flip_{};
    std::atomic<bool> stopping_{};
    mutable std::mutex lock_;
    std::string heard_;
    std::thread thread_;
};

}  // namespace support
