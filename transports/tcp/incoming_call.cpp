#include "transports/tcp/incoming_call.h"

#include <relaymesh/corethread.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>
#include <relaymesh/tcp_handler.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <new>

#include "libs/common/runtime/deadline.h"
#include "security/auth_channel.h"
#include "transports/auth_slots.h"
#include "transports/tcp/socket_channel.h"
#include "transports/tcp/ssl_test_responder.h"

namespace CORE {
namespace {

/// How the word of a small packet without flags begins, and a client's first token is one.
constexpr std::array<uint8_t, 2> kCallMarker{0xFF, 0xE0};
constexpr DWORD kPeekPauseMs = 50;

constinit std::atomic<NonRmxTcpHandler> g_nonRmxHandler{nullptr};

enum class Caller { Silent, Framework, Foreign };

Caller identifyCaller(const Ref<Socket>& socket) {
    const InterruptOnShutdown interruptible{socket};
    const uint32_t timeoutMs = getAuthMsgTimeout();
    const Deadline deadline{timeoutMs != 0 ? timeoutMs : INFINITE};

    // A peek waits for the first byte only.
    std::array<uint8_t, kCallMarker.size()> first;
    int count;
    while ((count = socket->receive(first, timeoutMs, MSG_PEEK)) == 1 && !deadline.expired()) Sleep(kPeekPauseMs);
    if (count != std::ssize(first)) return Caller::Silent;
    return first == kCallMarker ? Caller::Framework : Caller::Foreign;
}

wstr numericText(const PeerAddress& peer) {
    char text[NI_MAXHOST];
    const bool known = getnameinfo(peer.get(), peer.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
    return wstr::to_wstr(known ? text : "?");
}

void acceptChannel(const Ref<Socket>& socket, PeerAddress& peer) {
    SysMessage(kDebug, L"Socket Listener: got incoming connect from %s", numericText(peer));
    if (!socket->setNoDelay(true)) SysMessage(kWarn, L"Socket Listener: setsockopt TCP_NODELAY FAILED");

    const InterruptOnShutdown interruptible{socket};
    if (const Ref<MessageChannel> channel = SocketChannel::Accept(socket)) {
        SysMessage(kTrace, L"Socket Listener: Incoming Call Accepted, Channel 0x%p", channel.get());
    } else {
        SysMessage(kTrace, L"Socket Listener: Incoming Call did NOT authenticate");
    }
}

void passOn(const Ref<Socket>& socket, PeerAddress& peer) {
    if (const NonRmxTcpHandler handler = g_nonRmxHandler) {
        SysMessage(kDebug, L"Socket Listener: Incoming Call is NOT RMX, passed on");
        handler(reinterpret_cast<void*>(socket->handOver()), peer.get(), peer.length);  // NOLINT(*-no-int-to-ptr)
    } else if (wstr::readRegistry(productRegPath() + L"\\Node Manager\\AllowSSLTest", L"false").toBool()) {
        SysMessage(kWarn, L"Socket Listener: Incoming Call is NOT RMX, ALLOW SSL TEST");
        const InterruptOnShutdown interruptible{socket};
        sslTestResponder(*socket);
    } else {
        SysMessage(kWarn, L"Socket Listener: Incoming Call is NOT RMX, dropped");
    }
}

class SocketAuthContext final : public corerunnable {
public:
    SocketAuthContext(AuthSlot slot, UniqueSocket accepted, const PeerAddress& peer)
        : corerunnable{"SocketAuthenticateThread"},
          socket_{makeRef<Socket>(std::move(accepted))},
          slot_{std::move(slot)},
          peer_{peer} {}

    void run() override {
        switch (identifyCaller(socket_)) {
            case Caller::Framework: return acceptChannel(socket_, peer_);
            case Caller::Foreign: return passOn(socket_, peer_);
            case Caller::Silent: SysMessage(kWarn, L"Socket Listener: Incoming Call recv FAILED");
        }
    }

private:
    const Ref<Socket> socket_;
    const AuthSlot slot_;
    PeerAddress peer_;
};

}  // namespace

bool RegisterNonRmxTcpHandler(NonRmxTcpHandler handler) {
    NonRmxTcpHandler none = nullptr;
    return handler && g_nonRmxHandler.compare_exchange_strong(none, handler);
}

void takeIncomingCall(UniqueSocket accepted, const PeerAddress& peer) {
    AuthSlot slot = AuthSlot::take(SlotClaimant::remote(std::wstring{numericText(peer).view()}));
    if (!slot) return;
    try {
        if (makeRef<SocketAuthContext>(std::move(slot), std::move(accepted), peer)->start()) return;
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): costs this connection, not the listener
    }
    SysMessage(kError, L"The Socket Listener: Cannot create thread");
}

}  // namespace CORE
