#pragma once

#include "messaging/channel/message_channel.h"

namespace support {

/// A channel that never connects, for a message to name as the one it came by or leaves by.
class IdleChannel {
public:
    explicit IdleChannel(uint32_t peerMinor = 9) { get()->security().peer.protocolMinor = peerMinor; }
    ~IdleChannel() { get()->Abort(); }
    IdleChannel(const IdleChannel&) = delete;
    IdleChannel& operator=(const IdleChannel&) = delete;

    CORE::MessageChannel* get() const { return channel_.get(); }
    CORE::MessageChannel* operator->() const { return get(); }

private:
    struct Unconnected final : CORE::MessageChannel {
        void ChannelClose(bool /*graceful*/) override { Release(); }
        uint32_t ChannelRecv(void* /*buffer*/, uint32_t /*size*/, uint32_t /*timeoutMs*/) override { return 0; }
        bool ChannelSend(const void* /*data*/, uint32_t /*size*/, uint32_t /*timeoutMs*/) override { return false; }
    };

    const CORE::Ref<CORE::MessageChannel> channel_ = CORE::Ref<CORE::MessageChannel>::share(new Unconnected);
};

}  // namespace support
