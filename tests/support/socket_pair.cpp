#include "tests/support/socket_pair.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/free_port.h"

namespace support {
namespace {

constexpr int kBufferBytes = 256 * 1024;
constexpr long kPauseMicroseconds = 20'000;

void setOption(SOCKET socket, int level, int name, int value) {
    setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

CORE::UniqueSocket newSocket() {
    CORE::UniqueSocket made{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    setOption(made.get(), SOL_SOCKET, SO_RCVBUF, kBufferBytes);
    setOption(made.get(), SOL_SOCKET, SO_SNDBUF, kBufferBytes);
    return made;
}

}  // namespace

SocketEnd::SocketEnd(CORE::UniqueSocket socket) : socket_{std::move(socket)} {
    u_long nonBlocking = 1;
    ioctlsocket(socket_.get(), FIONBIO, &nonBlocking);
    setOption(socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
}

size_t SocketEnd::read(void* buffer, size_t size, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!closed_) {
        const int count = recv(socket_.get(), static_cast<char*>(buffer), static_cast<int>(size), 0);
        if (count > 0) return count;
        if (count == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            sawEnd_ = true;
            break;
        }
        if (timeoutMs != 0 && GetTickCount64() > deadline) break;
        pause(false);
    }
    return 0;
}

bool SocketEnd::write(const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size != 0 && !closed_) {
        const int count = send(socket_.get(), next, static_cast<int>(std::min<size_t>(size, kBufferBytes)), 0);
        if (count > 0) {
            next += count;
            size -= count;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            pause(true);
        } else {
            break;
        }
    }
    return size == 0;
}

void SocketEnd::close() {
    closed_ = true;
    shutdown(socket_.get(), SD_SEND);
}

void SocketEnd::pause(bool forWriting) const {
    fd_set ready{1, {socket_.get()}};
    timeval limit{0, kPauseMicroseconds};
    select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, nullptr, &limit);
}

std::pair<SocketEndPtr, SocketEndPtr> makeSocketPair() {
    startSockets();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* const name = reinterpret_cast<sockaddr*>(&address);
    int size = sizeof address;

    const CORE::UniqueSocket listener = newSocket();
    CORE::UniqueSocket client = newSocket();
    if (bind(listener.get(), name, size) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), name, &size) != 0 || connect(client.get(), name, size) != 0) {
        throw std::runtime_error{"no loopback connection"};
    }
    CORE::UniqueSocket server{accept(listener.get(), nullptr, nullptr)};
    return {std::make_unique<SocketEnd>(std::move(client)), std::make_unique<SocketEnd>(std::move(server))};
}

}  // namespace support
