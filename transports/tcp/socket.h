/// Windows Sockets for as long as the transport needs them, and a connection that several threads can share.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "libs/common/bytes.h"
#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

class Socket;
class SocketServer;

/// What the TCP transport keeps for the whole process.
struct SocketState {
    corecritsec lock;  ///< The socket lock. It guards the fields below, and nothing is called out to under it.
    unsigned winsockUsers = 0;
    std::vector<SocketServer*> listeners;
    std::vector<Socket*> negotiating;
};

extern ProcessWide<SocketState> g_sockets;

/// Windows Sockets run while one of these exists. It is false when they did not start, which has been logged.
class WinsockUse {
public:
    WinsockUse() : started_{socketStartup()} {}
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;
    ~WinsockUse() {
        if (started_) socketCleanup();
    }

    explicit operator bool() const { return started_; }

private:
    static bool socketStartup();
    static void socketCleanup();

    const bool started_;
};

/// One TCP connection. One thread may receive while another sends and a third interrupts both. The handle is closed
/// with the last reference, so that no thread can ever use a number that Windows has given to somebody else.
class Socket final : public coreref {
public:
    explicit Socket(UniqueSocket handle) : handle_{std::move(handle)} {}

    /// Waits for at least one byte, for `timeoutMs` unless that is 0. Returns their number: 0 when the peer has closed,
    /// SOCKET_ERROR with the reason in WSAGetLastError().
    int receive(ByteSpan buffer, uint32_t timeoutMs, int flags = 0);

    /// Writes all of the bytes, or gives false with the reason in WSAGetLastError().
    bool send(ByteView bytes);

    bool setNoDelay(bool on);

    /// Lets the closing of the handle wait a moment for bytes that have not left yet.
    void lingerOnClose();

    /// Ends the connection: blocked calls return, and later ones fail.
    void interrupt();

    /// Gives the handle away, as it was when the connection was made. No other thread may be using it.
    [[nodiscard]] SOCKET handOver();

private:
    template <class Value>
    bool setOption(int level, int name, Value value);
    void setReceiveTimeout(uint32_t timeoutMs);

    const WinsockUse winsock_;
    UniqueSocket handle_;
    uint32_t receiveTimeout_ = 0;
    std::atomic<bool> interrupted_{};
};

/// Until it has authenticated a connection is in no channel list, and a silent peer could hold up a shutdown for
/// minutes. For the life of this object a shutdown interrupts the socket.
class InterruptOnShutdown {
public:
    explicit InterruptOnShutdown(Ref<Socket> socket);
    InterruptOnShutdown(const InterruptOnShutdown&) = delete;
    InterruptOnShutdown& operator=(const InterruptOnShutdown&) = delete;
    ~InterruptOnShutdown();

    /// Called once the shutdown has begun.
    static void interruptAll();

private:
    const Ref<Socket> socket_;
};

}  // namespace CORE
