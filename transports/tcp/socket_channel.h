#pragma once

#include <array>

#include "libs/common/runtime/guarded_ref.h"
#include "messaging/channel/message_channel.h"
#include "transports/tcp/socket.h"
#include "workers/connect_request.h"

namespace CORE {

/// The channel over one TCP connection. The functions that open one block until it has authenticated.
class SocketChannel final : public MessageChannel {
public:
    /// Null, with the reason in `error`, when there is no channel. `authFailed` then tells whether the server was
    /// reached. `endEvent` is set when the channel ends. All three may be null.
    static Ref<MessageChannel> Connect(const ConnectRequest& request, channelErrorTypes* error,
                                       bool* authFailed = nullptr, coreevent* endEvent = nullptr);

    /// A channel for routed messages, to the configured port. It logs in as the peer of `identity`, if that is given
    /// and can be impersonated.
    static Ref<MessageChannel> ConnectRoute(const wstr& machine, ChannelSecurity* identity);

    /// The server's side of an accepted connection.
    static Ref<MessageChannel> Accept(const Ref<Socket>& socket);

    void ChannelClose(bool graceful) override;
    uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) override;
    bool ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) override;

private:
    SocketChannel() = default;

    /// The caller's reference, beside the one that the connection keeps.
    static Ref<SocketChannel> create() { return Ref<SocketChannel>::share(new SocketChannel); }

    bool offerCredentials(const ConnectRequest& request);
    channelErrorTypes ConnectSocket(const ConnectRequest& request, ChannelSecurity* identity, bool* authFailed);
    uint32_t receive(ByteSpan buffer, uint32_t timeoutMs);

    GuardedRef<Socket> socket_;  ///< Null before the connection is made and after it is closed.

    /// A packet is asked for in two pieces, its word and its body. Reading ahead fetches a small one in a single call.
    std::array<uint8_t, 4096> readAhead_;
    ByteView unread_;
};

/// The configured port of this machine's listener (`local`, 0 when there is none) or of the listeners of other
/// machines.
[[nodiscard]] uint16_t getManagementPort(bool local);

}  // namespace CORE
