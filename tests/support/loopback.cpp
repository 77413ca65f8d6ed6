/*
 * Opens plain TCP sockets on loopback and builds a recording relay from them. The relay's thread
 * accepts one client, calls the real server, and copies each direction on a thread of its own
 * until a side ends or the tap is destroyed. Both directions append to one record under a lock, in
 * the order in which their pieces were read and logged.
 */
#include "tests/support/loopback.h"

#include <stdexcept>

#include "tests/support/deadline.h"
#include "tests/support/free_port.h"

namespace support {
namespace {

// The longest that a relay's read waits before it looks at `stopping_` again.
constexpr DWORD kStopCheckMs = 50;

/// `join` is bind or connect.
CORE::UniqueSocket socketAt(uint16_t port, decltype(&connect) join) {
    startSockets();
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CORE::UniqueSocket made{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (join(made.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error{"cannot use port " + std::to_string(port)};
    }
    return made;
}

}  // namespace

CORE::UniqueSocket listenOn(uint16_t port) {
    CORE::UniqueSocket listener = socketAt(port, bind);
    listen(listener.get(), SOMAXCONN);
    return listener;
}

SocketEndPtr callPort(uint16_t port) {
    return std::make_unique<SocketEnd>(socketAt(port, connect));
}

SocketEndPtr acceptCall(const CORE::UniqueSocket& listener) {
    fd_set calling{1, {listener.get()}};
    timeval limit{kDeadlineMs / 1000, 0};
    // Winsock ignores the first argument. A timeout gives 0 and an error -1, and both end as null.
    if (select(0, &calling, nullptr, nullptr, &limit) != 1) return nullptr;
    return std::make_unique<SocketEnd>(CORE::UniqueSocket{accept(listener.get(), nullptr, nullptr)});
}

std::optional<std::string> readToEnd(SocketEnd& end) {
    std::string all;
    char piece[4096];
    while (const size_t count = end.read(piece, sizeof piece, kDeadlineMs)) all.append(piece, count);
    // A read of 0 bytes can mean the end or the deadline; only `sawEnd` tells them apart.
    return end.sawEnd() ? std::optional{all} : std::nullopt;
}

// The port already listens when the constructor returns, so a client may call at once. The thread
// starts last, when all the members it uses exist.
WireTap::WireTap(uint16_t serverPort) : port_{freePort()}, listener_{listenOn(port_)} {
    thread_ = std::thread{[this, serverPort] {
        const SocketEndPtr client = acceptCall(listener_);
        if (!client) return;
        const SocketEndPtr server = callPort(serverPort);
        // Declared after both ends, so it is joined before they are destroyed.
        const std::jthread back{[&] { relay(*server, *client, false); }};
        relay(*client, *server, true);
    }};
}

WireTap::~WireTap() {
    stopping_ = true;
    // When nobody has called, this lasts until `acceptCall` gives up, as that wait does not look
    // at `stopping_`.
    thread_.join();
}

std::string WireTap::heard() const {
    const std::lock_guard held{lock_};
    return heard_;
}

void WireTap::relay(SocketEnd& from, SocketEnd& to, bool fromClient) {
    std::string piece(256 * 1024, '\0');
    while (!stopping_ && !from.sawEnd()) {
        const size_t count = from.read(piece.data(), piece.size(), kStopCheckMs);
        if (count == 0) continue;
        // The exchange clears the request, so one flip damages one piece; the server's direction
        // never reaches it. The lowest bit changes, 0x41 to 0x40, and the record below holds the
        // damaged byte.
        if (fromClient && flip_.exchange(false)) piece[count - 1] ^= 1;
        {
            const std::lock_guard held{lock_};
            heard_.append(piece, 0, count);
        }
        if (!to.write(piece.data(), count)) break;
    }
    to.close();
}

}  // namespace support
