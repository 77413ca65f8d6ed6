#include "transports/external/message_channel_external.h"

#include <algorithm>

namespace CORE {

void MessageChannelExternal::ChannelClose(bool graceful) {
    if (transport_) transport_->ChannelClose(graceful);
    Release();
}

uint32_t MessageChannelExternal::ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) {
    return std::max(transport_->ChannelRecv(static_cast<char*>(buffer), size, timeoutMs), 0);
}

bool MessageChannelExternal::ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) {
    return transport_->ChannelSend(static_cast<const char*>(data), size, timeoutMs);
}

void MessageChannelExternal::transportDestroyed() {
    if (transport_.release()) Abort();
}

}  // namespace CORE
