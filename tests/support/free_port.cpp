/*
 * Tries random ports from 12000 to 31999 until one can be bound on loopback for both UDP and TCP,
 * and leaves the UDP socket open for the rest of the process as the claim on that number.
 */
#include "tests/support/free_port.h"

#include <random>
#include <stdexcept>

#include "libs/common/unique.h"

namespace support {
namespace {

constexpr uint16_t kFirstPort = 12000;
constexpr uint16_t kLastPort = 31999;

// Empty when the port cannot be bound. The handle is not inheritable, or a child process could go
// on holding the port after this one ends.
CORE::UniqueSocket bindTo(int type, uint16_t port) {
    CORE::UniqueSocket bound{WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) bound.reset();
    return bound;
}

}  // namespace

void startSockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

uint16_t freePort() {
    startSockets();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::minstd_rand random{now.LowPart};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = std::uniform_int_distribution<uint16_t>{kFirstPort, kLastPort}(random);
        // The UDP port of the same number is the reservation.
        CORE::UniqueSocket reservation = bindTo(SOCK_DGRAM, port);
        // The TCP socket is a temporary that closes within this condition, which leaves the port
        // free for the caller to bind.
        if (!reservation || !bindTo(SOCK_STREAM, port)) continue;
        (void)reservation.release();
        return port;
    }
    throw std::runtime_error{"no free port"};
}

}  // namespace support
