#pragma once

#include <relaymesh/external_channel.h>

#include <memory>

#include "messaging/channel/message_channel.h"

namespace CORE {

/// The framework's half of an external channel. It owns the plug-in's half, which moves the bytes.
class MessageChannelExternal final : public MessageChannel {
public:
    MessageChannelExternal(ExternalChannel& transport, const wchar_t* protocolName)
        : transport_{&transport}, protocolName_{protocolName} {}

    static MessageChannelExternal& of(const ExternalChannel& transport) { return *transport.channel_; }

    wstr GetProtocolName() const override { return protocolName_; }
    void ChannelClose(bool graceful) override;
    uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) override;
    bool ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) override;

    /// The plug-in's half is being destroyed. Unless that is this half's doing (its constructor may have thrown), this
    /// half goes too.
    void transportDestroyed();

private:
    ~MessageChannelExternal() override { transport_.reset(); }

    std::unique_ptr<ExternalChannel> transport_;
    const wstr protocolName_;
};

}  // namespace CORE
