/// The way of a response back to the request that caused it: by the response queue that the queue field names, then by
/// the correlation id.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/message.h>

namespace CORE {

/// The entry for every response: one hop back along its route, out by its send channel, or to `RouteResponse`.
void RouteResponseMessage(MessagePtr response);

/// Delivers a response to a response queue of this process, or drops it when nobody waits for it any more.
void RouteResponse(MessagePtr response);

/// Delivers a held-back response on this thread. False: its queue is gone and the response is dropped.
bool RouteResponsePolled(MessagePtr response);

/// Ends with `ShuttingDown` every request that left by `channel`, whichever handler of the process sent it. Runs no
/// callback and waits for nothing.
void FailChannelWaits(const MessageChannel& channel);

/// Has the sender of `request`, if it is in this process, expect the responses on the request's send channel.
/// False when nobody here waits for them, or not any more.
bool retargetMessageWait(const Message& request);

}  // namespace CORE
