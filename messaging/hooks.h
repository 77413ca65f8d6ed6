/// What messaging needs from the folders above it. All are filled in dll/hooks.cpp; null means the feature is absent.
#pragma once

#include <relaymesh/message.h>

namespace CORE {

/// Routes a request, a post or a cancel.
inline constinit void (*RouteRequestHook)(MessagePtr message) = nullptr;

/// Delivers `message` to the worker `target`, or answers it. False: the worker is another process's; the message is
/// still the caller's, and its target has become the route to that process.
inline constinit bool (*DispatchToWorkerHook)(MessagePtr& message, const wstr& target) = nullptr;

/// Hands a fast-path message to the function of its queue number, on this thread.
inline constinit void (*DispatchMessageFastHook)(MessagePtr message) = nullptr;

/// The channel of the process that registered the worker `name` here; null for any other worker, or none.
inline constinit Ref<MessageChannel> (*WorkerChannelHook)(const wstr& name) = nullptr;

/// Tell the channel registry that a channel has become live, and that it has ended. No lock is held.
inline constinit void (*ChannelConnectedHook)(MessageChannel& channel) = nullptr;
inline constinit void (*ChannelDeletedHook)(MessageChannel& channel) = nullptr;

/// Makes the security of a new channel. No channel can exist without it.
inline constinit Ref<ChannelSecurity> (*CreateChannelSecurityHook)() = nullptr;

/// Whether the peer that sent a message may use its target.
inline constinit bool (*AuthorizeMessageHook)(const Message& message) = nullptr;

/// Opens a route channel to `machine`, as the peer of `identity` if that is given and can be impersonated.
inline constinit Ref<MessageChannel> (*ConnectRouteHook)(const wstr& machine, ChannelSecurity* identity) = nullptr;

/// Has a pooled reader serve a shared-memory channel. `setupData` is given when it is also to authenticate there.
inline constinit bool (*SharedMemReaderHook)(MessageChannel& channel, std::unique_ptr<MsgBinary> setupData) = nullptr;

/// Sees each queued message before it is written and names the channel to write it on. Null: it has taken the message.
inline constinit Ref<MessageChannel> (*DirectSharedMemCreateHook)(MessagePtr& message,
                                                                  MessageChannel& channel) = nullptr;

/// Sees each arriving message before the authorisation does. True: it has taken the message.
inline constinit bool (*DirectSharedMemRequestHook)(MessagePtr& message, MessageChannel& channel) = nullptr;

}  // namespace CORE
