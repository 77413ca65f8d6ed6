/// Where direct channels meet the traffic of a client: every message passes one of these two.
#pragma once

#include "messaging/channel/message_channel.h"

namespace CORE::direct {

/// The channel to write a queued message on. Null: the message was a step of a set-up, or waits for the end of one.
Ref<MessageChannel> SendHook(MessagePtr& message, MessageChannel& channel);

/// True when it has taken an arriving message.
bool ReceiveHook(MessagePtr& message, MessageChannel& channel);

}  // namespace CORE::direct
