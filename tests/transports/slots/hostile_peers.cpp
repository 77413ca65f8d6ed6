#include "tests/transports/slots/hostile_peers.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "messaging/messaging_state.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace support {

using namespace CORE;

uint32_t slotsTaken() {
    const coresync lock{g_messaging->channelListLock};
    return g_authSlots->taken();
}

namespace {

TEST_ROLE(markerOnly) {
    startSockets();
    const auto port = static_cast<u_short>(std::stoul(args.at(0)));
    const int addresses = std::stoi(args.at(1));
    const int calls = std::stoi(args.at(2));
    const int closings = std::stoi(args.at(3));

    std::vector<UniqueSocket> open;
    for (int address = 0; address < addresses; ++address) {
        for (int call = 0; call < calls; ++call) {
            UniqueSocket socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
            sockaddr_in from{.sin_family = AF_INET};
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + address);
            sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                send(socket.get(), "\xFF\xE0", 2, 0) != 2) {
                return 1;
            }
            open.push_back(std::move(socket));
        }
    }

    int closed = 0;
    for (const ULONGLONG deadline = GetTickCount64() + kDeadlineMs; closed < closings && GetTickCount64() < deadline;) {
        fd_set readable;
        FD_ZERO(&readable);
        for (const UniqueSocket& socket : open) FD_SET(socket.get(), &readable);
        timeval wait{.tv_sec = static_cast<long>((deadline - GetTickCount64()) / 1000 + 1)};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) break;
        // Nothing is ever sent to these callers, so whatever makes one readable is its end.
        std::erase_if(open, [&](const UniqueSocket& socket) { return FD_ISSET(socket.get(), &readable) != 0; });
        closed = addresses * calls - static_cast<int>(open.size());
    }
    tellParent("closed " + std::to_string(closed));
    while (hearParent()) {
    }
    return 0;
}

TEST_ROLE(trickle) {
    constexpr DWORD kPaceMs = 200;
    startSockets();
    UniqueSocket socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<u_short>(std::stoul(args.at(0))))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    for (const char* byte = "\xFF\xE0\x10\x00"; send(socket.get(), byte, 1, 0) == 1;
         byte = *(byte + 1) ? byte + 1 : "?") {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket.get(), &readable);
        timeval pace{.tv_usec = kPaceMs * 1000};
        if (select(0, &readable, nullptr, nullptr, &pace) != 0) break;
    }
    tellParent("closed");
    return 0;
}

}  // namespace
}  // namespace support
