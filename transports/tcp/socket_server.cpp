#include "transports/tcp/socket_server.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/coreip.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>
#include <relaymesh/relaymesh.h>

#include <algorithm>
#include <atomic>

#include "messaging/messaging_state.h"
#include "transports/tcp/incoming_call.h"
#include "transports/tcp/socket_channel.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr wchar_t kMdnsQueue[] = L"MDNS";
constexpr DWORD kShortagePauseMs = 250;

constinit std::atomic<uint16_t> g_listenPort{0};

PropertyBag mdnsPlugin() {
    PropertyBag plugin;
    plugin.add(L"FileName", L"qv_mdns");
    return plugin;
}

/// The multicast-DNS plug-in, where there is one, advertises the port.
void notifyMdns(const wchar_t* hint, const PropertyBag& notice) {
    Relaymesh& mesh = *Relaymesh::System();
    if (mesh.SendMsg(kSystemQueue, L"IsPluginLoaded", mdnsPlugin()) == respType::Ok)
        mesh.PostMsg(kMdnsQueue, hint, notice);
}

}  // namespace

SocketServer::SocketServer(uint32_t kind, uint16_t port)
    : corerunnable{"SocketServerThread"},
      kind_{kind},
      address_{wstr::readRegistry(productRegPath() + L"\\Node Manager\\Management Address", L"(default)")},
      port_{port != 0 ? port : getManagementPort(/*local=*/true)} {
    const coresync lock{g_sockets->lock};
    g_sockets->listeners.push_back(this);
}

SocketServer::~SocketServer() {
    const coresync lock{g_sockets->lock};
    std::erase(g_sockets->listeners, this);
}

/// The caller holds the socket lock, which keeps the result from being destroyed.
SocketServer* SocketServer::find(uint32_t kind) {
    const auto found = std::ranges::find(g_sockets->listeners, kind, &SocketServer::kind_);
    return found == g_sockets->listeners.end() ? nullptr : *found;
}

bool SocketServer::Start(uint32_t kind, uint16_t port) {
    const coresync lock{g_sockets->lock};
    if (find(kind)) {
        SysMessage(kError, L"SocketServer: already running!");
        return false;
    }
    const auto server = Ref<SocketServer>::adopt(new SocketServer{kind, port});
    if (!server->winsock_ || !server->listen()) return false;
    if (!server->start()) {
        SysMessage(kError, L"Socket: Cannot create listener thread");
        return false;
    }
    g_listenPort = server->port_;
    return true;
}

void SocketServer::Stop(uint32_t kind) {
    {
        const coresync lock{g_sockets->lock};
        SocketServer* const server = find(kind);
        if (!server || !server->listenSocket_) return;
        g_listenPort = 0;
        server->listenSocket_.reset();  // This ends the thread's accept.
    }
    notifyMdns(L"socketListenerStopped", mdnsPlugin());
}

int SocketServer::GetSocketPort() {
    return g_listenPort;
}

bool SocketServer::listen() {
    if (port_ == 0) {
        SysMessage(kInfo, L"No listen port specified for Node Manager socket");
        return false;
    }
    listenSocket_.reset(coreIP::listen(nullptr, wstr{unsigned{port_}}));
    if (!listenSocket_) {
        SysMessage(kError, L"The Socket Listener is unable to listen on %s:%lu", address_, DWORD{port_});
        return false;
    }
    SysMessage(kInfo, L"The Socket Listener is active on %s:%lu", address_, DWORD{port_});
    return true;
}

void SocketServer::run() {
    try {
        RunServer();
    } catch (const coreException& e) {
        SysMessage(kError, L"Socket::RunServer: NT EXCEPTION %s", wstr{e});
    } catch (...) {
        SysMessage(kError, L"Socket::RunServer: EXCEPTION");
    }
    Stop(kind_);
}

void SocketServer::RunServer() {
    PropertyBag notice;
    notice.addInt(L"listenPort", port_);
    notifyMdns(L"socketListenerStarted", notice);

    for (SOCKET listening; (listening = listeningSocket()) != INVALID_SOCKET;) {
        PeerAddress peer;
        if (UniqueSocket accepted{accept(listening, peer.get(), &peer.length)}) {
            takeIncomingCall(std::move(accepted), peer);
        } else if (!survivesAcceptFailure(WSAGetLastError()) && listeningSocket() != INVALID_SOCKET) {
            SysMessage(kError, L"The Socket Listener is unable to accept on %s:%lu", address_, DWORD{port_});
            return;
        }
    }
    SysMessage(kTrace, L"The Socket Listener is shutting down.");
}

/// INVALID_SOCKET when it is time to stop.
SOCKET SocketServer::listeningSocket() const {
    const coresync lock{g_sockets->lock};
    return g_messaging->isShuttingDown() ? INVALID_SOCKET : listenSocket_.get();
}

/// Neither a client that gives up before it is accepted nor a passing shortage is the end of the listener.
bool SocketServer::survivesAcceptFailure(int error) const {
    if (error == WSAECONNRESET || error == WSAECONNABORTED) return true;
    if (error != WSAEMFILE && error != WSAENOBUFS) return false;
    SysMessage(kDebug, L"The Socket Listener is out of resources on %s:%lu", address_, DWORD{port_});
    WaitForSingleObject(g_messaging->shutdownEvent(), kShortagePauseMs);
    return true;
}

}  // namespace CORE
