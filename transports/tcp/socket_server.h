#pragma once

#include <relaymesh/corethread.h>

#include "transports/tcp/socket.h"

namespace CORE {

/// The TCP listener: a thread that accepts connections and gives each to a thread of its own. A listener belongs to its
/// thread. Any thread may call the static members.
class SocketServer final : public corerunnable {
public:
    /// Listens by the time it returns true. At most one listener of a `kind` runs; port 0 is the configured one.
    static bool Start(uint32_t kind, uint16_t port);

    /// Does nothing when no such listener is listening. The connections that it has accepted live on.
    static void Stop(uint32_t kind);

    /// 0 while nobody listens.
    [[nodiscard]] static int GetSocketPort();

    void run() override;

private:
    SocketServer(uint32_t kind, uint16_t port);
    ~SocketServer() override;

    static SocketServer* find(uint32_t kind);

    bool listen();
    void RunServer();
    SOCKET listeningSocket() const;
    bool survivesAcceptFailure(int error) const;

    const WinsockUse winsock_;
    const uint32_t kind_;
    const wstr address_;  ///< For the log only: the listener is bound to every address.
    const uint16_t port_;
    UniqueSocket listenSocket_;  ///< Guarded by the socket lock.
};

}  // namespace CORE
