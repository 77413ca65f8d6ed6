#include "transports/tcp/socket.h"

#include <relaymesh/log.h>

#include "messaging/messaging_state.h"

namespace CORE {

constinit ProcessWide<SocketState> g_sockets;

namespace {

constexpr DWORD kNoBuffersPauseMs = 20;
constexpr u_short kLingerSeconds = 1;

}  // namespace

bool WinsockUse::socketStartup() {
    const coresync lock{g_sockets->lock};
    if (g_sockets->winsockUsers == 0) {
        WSADATA data;
        if (const int error = WSAStartup(MAKEWORD(2, 2), &data)) {
            SysMessage(kError, L"SocketChannel: WSAStartup FAILED, error=0x%x", error);
            return false;
        }
    }
    ++g_sockets->winsockUsers;
    return true;
}

void WinsockUse::socketCleanup() {
    if (tearingDown()) return;  // WSACleanup unloads libraries, which must not happen under the loader lock.
    const coresync lock{g_sockets->lock};
    if (--g_sockets->winsockUsers == 0) WSACleanup();
}

template <class Value>
bool Socket::setOption(int level, int name, Value value) {
    return setsockopt(handle_.get(), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void Socket::setReceiveTimeout(uint32_t timeoutMs) {
    if (std::exchange(receiveTimeout_, timeoutMs) != timeoutMs) setOption(SOL_SOCKET, SO_RCVTIMEO, timeoutMs);
}

int Socket::receive(ByteSpan buffer, uint32_t timeoutMs, int flags) {
    setReceiveTimeout(timeoutMs);
    const int count =
        recv(handle_.get(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), flags);
    if (!interrupted_) return count;
    WSASetLastError(WSAECONNABORTED);
    return SOCKET_ERROR;
}

bool Socket::send(ByteView bytes) {
    while (!bytes.empty()) {
        const int count =
            ::send(handle_.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
        if (count != SOCKET_ERROR) {
            bytes = bytes.subspan(count);
        } else if (WSAGetLastError() == WSAENOBUFS && !interrupted_) {
            Sleep(kNoBuffersPauseMs);
        } else {
            return false;
        }
    }
    return true;
}

bool Socket::setNoDelay(bool on) {
    return setOption(IPPROTO_TCP, TCP_NODELAY, BOOL{on});
}

void Socket::lingerOnClose() {
    setNoDelay(false);
    setOption(SOL_SOCKET, SO_LINGER, linger{.l_onoff = 1, .l_linger = kLingerSeconds});
}

void Socket::interrupt() {
    interrupted_ = true;
    // The first refuses the calls that are yet to come, the second ends those that have begun.
    shutdown(handle_.get(), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(handle_.get()), nullptr);  // NOLINT(performance-no-int-to-ptr)
}

SOCKET Socket::handOver() {
    setReceiveTimeout(0);
    return handle_.release();
}

InterruptOnShutdown::InterruptOnShutdown(Ref<Socket> socket) : socket_{std::move(socket)} {
    const coresync lock{g_sockets->lock};
    g_sockets->negotiating.push_back(socket_.get());
    if (g_messaging->isShuttingDown()) socket_->interrupt();
}

InterruptOnShutdown::~InterruptOnShutdown() {
    const coresync lock{g_sockets->lock};
    std::erase(g_sockets->negotiating, socket_.get());
}

void InterruptOnShutdown::interruptAll() {
    const coresync lock{g_sockets->lock};
    for (Socket* socket : g_sockets->negotiating) socket->interrupt();
}

}  // namespace CORE
