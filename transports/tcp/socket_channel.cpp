#include "transports/tcp/socket_channel.h"

#include <relaymesh/coreip.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>
#include <optional>

#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "security/auth_channel.h"

namespace CORE {

using enum channelErrorTypes;

namespace {

constexpr wchar_t kThisComputer[] = L"<localHost>";

/// Aborts a channel that has not come to life, however the scope is left.
auto abortUnless(const bool& live, MessageChannel& channel) {
    return ScopeExit{[&] {
        if (!live) channel.Abort();
    }};
}

}  // namespace

uint16_t getManagementPort(bool local) {
    const wstr key = productRegPath() + L"\\Node Manager\\";
    const wstr port = local ? wstr::readRegistry(key + L"Management Port", L"")
                            : wstr::readRegistry(key + L"Remote Management Port", L"32111");
    return static_cast<uint16_t>(port.toUInt());
}

Ref<MessageChannel> SocketChannel::Connect(const ConnectRequest& request, channelErrorTypes* error, bool* authFailed,
                                           coreevent* endEvent) {
    if (authFailed) *authFailed = false;
    const Ref<SocketChannel> channel = create();
    bool live = false;
    const auto guard = abortUnless(live, *channel);
    channel->notify = request.notify;
    channel->clientSessionEvent = Ref<coreevent>::share(endEvent);

    const channelErrorTypes result =
        channel->offerCredentials(request) ? channel->ConnectSocket(request, nullptr, authFailed) : authPackage;
    if (error) *error = result;
    live = result == noError;
    return live ? channel : nullptr;
}

Ref<MessageChannel> SocketChannel::ConnectRoute(const wstr& machine, ChannelSecurity* identity) {
    const Ref<SocketChannel> channel = create();
    bool live = false;
    const auto guard = abortUnless(live, *channel);
    channel->notify = false;
    channel->routeChannel = true;

    live = channel->ConnectSocket({.type = channelTypes::socket, .machine = machine}, identity, nullptr) == noError;
    return live ? channel : nullptr;
}

Ref<MessageChannel> SocketChannel::Accept(const Ref<Socket>& socket) {
    const Ref<SocketChannel> channel = create();
    bool live = false;
    const auto guard = abortUnless(live, *channel);
    channel->socket_.exchange(socket);

    live = channel->Authenticate(channelTypes::socket, /*incoming=*/true);
    return live ? channel : nullptr;
}

bool SocketChannel::offerCredentials(const ConnectRequest& request) {
    if (request.setup) authSetup = *request.setup;
    AuthChannel& auth = AuthChannel::of(*this);
    const bool listed = auth.SetAuthPackages(request.packages);
    if (!request.ticket) return true;

    auth.SetAuthTicket(request.ticket, request.secondTicket);
    if (listed) return true;
    if (request.credential && *request.credential) return auth.SetAuthPackages(kPackageTicketSsl);
    SysMessage(kError, L"ConnectChannelByTicket called without thumbprint");
    return false;
}

channelErrorTypes SocketChannel::ConnectSocket(const ConnectRequest& request, ChannelSecurity* identity,
                                               bool* authFailed) {
    const WinsockUse winsock;
    if (!winsock) return outOfResources;

    const uint16_t port = request.port != 0 ? request.port : getManagementPort(/*local=*/false);
    const wstr computer = wstr::getComputerName();
    const wstr host = request.machine ? wstr{request.machine} : computer;
    UniqueSocket handle{coreIP::connect(host, wstr{unsigned{port}})};
    if (!handle) {
        if (!request.quiet) SysMessage(kWarn, L"SocketChannel: Unable to connect to %s:%hu", host, port);
        return hostUnreachable;
    }
    const auto socket = makeRef<Socket>(std::move(handle));
    socket->setNoDelay(true);
    socket_.exchange(socket);

    const bool local = host.equalsi(computer);
    {
        const InterruptOnShutdown interruptible{socket};
        std::optional<PeerImpersonation> asPeer;
        if (identity) asPeer.emplace(*identity);
        channelErrorTypes reason = outOfResources;
        if (!Authenticate(channelTypes::socket, /*incoming=*/false, local ? kThisComputer : host.c_str(),
                          request.domain, request.user, request.credential, &reason)) {
            if (g_messaging->isShuttingDown()) return rmxShuttingDown;
            if (authFailed) *authFailed = true;
            return reason;
        }
    }
    if (local) SendLocalStartup(/*noWait=*/false);
    UseKeepAlive(0);
    return noError;
}

void SocketChannel::ChannelClose(bool graceful) {
    if (const Ref<Socket> socket = socket_.exchange(nullptr)) {
        if (graceful) socket->lingerOnClose();
        socket->interrupt();
    }
    Release();
}

uint32_t SocketChannel::ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) {
    const ByteSpan wanted{static_cast<uint8_t*>(buffer), size};
    if (unread_.empty()) {
        if (wanted.size() >= readAhead_.size()) return receive(wanted, timeoutMs);
        unread_ = ByteView{readAhead_}.first(receive(readAhead_, timeoutMs));
    }
    const size_t count = std::min(wanted.size(), unread_.size());
    std::ranges::copy(unread_.first(count), wanted.begin());
    unread_ = unread_.subspan(count);
    return static_cast<uint32_t>(count);
}

uint32_t SocketChannel::receive(ByteSpan buffer, uint32_t timeoutMs) {
    const Ref<Socket> socket = socket_.get();
    if (!socket) return 0;
    const int count = socket->receive(buffer, timeoutMs);
    if (count != SOCKET_ERROR) return count;

    if (const int error = WSAGetLastError(); error != WSAECONNABORTED && error != WSAECONNRESET) {
        SysMessage(kTrace, L"SocketChannel::ChannelRecv, error=%s", wstr::formatError(error));
    }
    return 0;
}

bool SocketChannel::ChannelSend(const void* data, uint32_t size, uint32_t /*timeoutMs*/) {
    const Ref<Socket> socket = socket_.get();
    if (socket && socket->send(byteView(data, size))) return true;

    const int error = socket ? WSAGetLastError() : WSAENOTSOCK;
    SysMessage(kTrace, L"_socketSendHandler, error=%s", wstr::formatError(error));
    return false;
}

}  // namespace CORE
