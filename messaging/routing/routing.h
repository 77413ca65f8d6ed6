#pragma once

// Messages whose queue name starts with a route in square brackets: to this process, to another process of this machine
// or to another machine, and their responses on the way back.
//
// A request writes its way back into the response part of its queue field. A node that forwards a peer's request adds
// the marker "[[key]" there and keeps a RouteBacktrack under that key in the channel by which the request leaves.

#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>
#include <relaymesh/message.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <memory>

namespace CORE {

class MessageHandlerInt;
struct MessageWait;

/// The way back of a request that this process forwards for a peer; empty for any other message.
struct Backtrack {
    wstr key;
    std::unique_ptr<RouteBacktrack> record;
};

/// Delivers a message whose target was split into `route` and `rest`. `wait` is given for a request of this process.
/// False means that there is no route; the message and the record are then still the caller's.
bool SendRouted(MessageHandlerInt& handler, MessagePtr& message, MessageWait* wait, const wstr& route, const wstr& rest,
                Backtrack* backtrack = nullptr);

/// Moves a response one hop back. False means that there is no way; the response is then still the caller's.
bool RouteResponseOnward(MessagePtr& response, const wstr& route, const wstr& rest);

/// The authorisation lets every routed target pass, so whoever strips a route in this process asks again about what
/// remains. Only a route that the peer wrote is judged, not one that the host, a filter or the dispatch wrote.
bool authorizeRemainder(Message& message);

/// Cancels the requests that came from `origin` and were forwarded: those with this id, or, when the origin is gone and
/// `id` is null, all of them, whose way back then ends too.
void CancelRoutedRequests(MessageChannel& origin, const wstr* id);

/// A peer's cancel that leaves by `onward` along its own route: the requests that it ends may now be kept at the far
/// end without an answer, so they no longer hold the channel open.
void noteRoutedCancel(MessageChannel& onward, const Message& cancel);

/// Answers RoutingFailed to the requests that were forwarded over a channel that is gone.
void failRoutedRequests(MessageChannel& onward);

/// A channel to `machine` that is fit for the message's sender, opened if need be.
Ref<MessageChannel> CreateRouteChannel(const Message& message, const wstr& machine, bool forResponse);

/// The incoming channel of a process of this machine. A `pid` of 0 matches any.
Ref<MessageChannel> FindLocalPeerChannel(const wstr& exe, uint32_t session, uint32_t pid);

}  // namespace CORE
