#pragma once

/// The names by which a host speaks of channels and of the fast path.
///
/// Ownership: a MessageChannel is opaque and counted; hold one with Relaymesh::ChannelAddRef and give it back with
/// ChannelRelease. An rmxMessage belongs to the fast-path function that accepted it.
/// Threading: a channel may be used from any thread.
/// Layer: messaging

#include <cstdint>

namespace CORE {

/// One authenticated connection to another process.
class MessageChannel;

/// A fast-path message as a program sees it.
class rmxMessage;

/// The transport and the server behind a channel.
enum class channelTypes : uint32_t {
    sharedMemory = 0,        ///< To the node manager.
    sharedMemoryClient = 1,  ///< To the client's server.
    socket = 2,
    external = 999,  ///< A protocol that a plug-in registered.
};

/// Why a connection or its authentication failed.
enum class channelErrorTypes : uint32_t {
    noError,
    outOfResources,
    hostUnreachable,
    connectTimeout,
    authPackage,
    authChannelDown,
    authReplay,
    authImpersonate,
    rmxVersion,
    rmxShuttingDown,
    authSspi,
    authTicketSsl,
    authCertSsl,
};

/// The kind of a channel in the newer connect function and connection callback.
enum class ChannelType : uint32_t {
    Socket = 0,
    SharedMemory = 1,
    Custom = 2,
    LocalPairing = 5,   ///< The node manager with the session manager or the client of its own machine.
    RemotePairing = 6,  ///< The node manager with a client on another machine.
};

/// The server to connect to; every value but ClientServer means the node manager.
enum class ChannelTarget : uint32_t { NodeManager = 0, ClientServer = 1 };

enum class ChannelEvent : uint32_t { Connected = 0, Disconnected = 1 };

/// Receives fast-path messages. The `size` bytes of payload start `headRoom` bytes after `data`.
/// True accepts the message: pass it to Relaymesh::FastPathMessageDelete (or FastPathRedispatch), now or later; `data`
/// lives as long as the message. False has it delivered again on a dispatch thread, with `firstDelivery` false.
using FastPathFunction = bool (*)(void* context, rmxMessage* message, uint32_t value, const uint8_t* data,
                                  uint32_t size, uint32_t headRoom, uint32_t tailRoom, MessageChannel* arrivalChannel,
                                  bool firstDelivery);

/// Tells the sender of a fast-path message that the framework is done with its buffer.
using FastPathRelease = void (*)(const uint8_t* data);

}  // namespace CORE
