/// The channel between two processes of one machine.
#pragma once

#include "messaging/channel/message_channel.h"
#include "transports/shared_memory/share_connection.h"
#include "workers/connect_request.h"

namespace CORE {

/// What a client calls a peer on its own machine.
inline constexpr wchar_t kLocalHostName[] = L"<localHost>";

class SharedMemChannel : public MessageChannel {
public:
    /// A channel for its caller to hold, beside the reference of construction. It must be authenticated or aborted.
    template <class Channel = SharedMemChannel, class... Arguments>
    [[nodiscard]] static Ref<Channel> open(Arguments&&... arguments) {
        return Ref<Channel>::share(new Channel(std::forward<Arguments>(arguments)...));
    }

    /// Opens and authenticates a channel to the node manager or to the client's server. Null, with the reason in
    /// `error` if that is given, when it cannot.
    static Ref<MessageChannel> Connect(const ConnectRequest& request, channelErrorTypes* error);

    explicit SharedMemChannel(Ref<shareConnection> connection);

    void ChannelClose(bool graceful) override;
    uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) override;
    bool ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) override;
    bool ChannelSendCompose(const void* data, uint32_t size, uint32_t timeoutMs) override;
    void ChannelPublish() override;

    /// Null once the channel is closed.
    Ref<shareConnection> sharedConnection() const;

    /// Never 0, and never that of another channel of this process.
    int64_t id() const { return id_; }

private:
    Ref<shareConnection> connectionForTransfer() const;
    bool append(shareConnection& link, ByteView piece, uint32_t timeoutMs) const;
    bool holdsBack(const shareConnection& link) const;
    bool sendFailed(const shareConnection& link, const wchar_t* operation, const wchar_t* step) const;

    const int64_t id_;
    Ref<shareConnection> connection_;  ///< Guarded by `stateLock`.
};

}  // namespace CORE
