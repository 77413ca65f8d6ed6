/// Where an outgoing request goes, and the names that routes are made of.
#pragma once

#include <relaymesh/message.h>

#include <optional>

namespace CORE {

class MessageHandlerInt;
struct MessageWait;

/// A queue name taken apart at its first route: "[name]rest".
struct Route {
    wstr name;
    wstr rest;
};

/// Nothing unless `queue` starts with '[' and has a ']'.
std::optional<Route> splitRoute(const wstr& queue);

/// Sends a message on its way: by its send channel, along the route that its target names, or to a worker. A request
/// that has no way to go is answered. `wait` is the sender's, when that is in this process.
void LocateRoute(MessageHandlerInt& handler, MessagePtr message, MessageWait* wait);

/// The routes by which others reach this process or, given the channel that a request came by, the peer behind it.
wstr OwnRouteName(const MessageChannel* channel = nullptr);

/// The NetBIOS name of this computer; empty when it cannot be read.
wstr GetComputerNameString();

/// Whether `MessageHandler::AddLocalAutoQueueRouting` has listed `name`.
bool IsLocalAutoQueue(const wchar_t* name);

}  // namespace CORE
