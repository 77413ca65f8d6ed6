/// Sharing the framework's TCP port with a protocol of the host's own.
///
/// Layer: transports
/// Ownership: the handler owns the socket that it is given and closes it. It starts Windows Sockets for itself if the
/// socket may outlive the framework. The address is valid until the handler returns.
/// Threading: the handler runs on a thread made for that connection. Until it returns, the connection counts against
/// "MaxAuthenticationThreads", and a shutdown waits for it.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// `socket` is a SOCKET from which nothing has been read; `address` is the peer's `sockaddr`, of `length` bytes.
using NonRmxTcpHandler = void (*)(void* socket, void* address, unsigned long length);

/// Installs, for the rest of the process, the handler of connections that do not begin with the bytes 0xFF 0xE0.
/// False when there is one already.
RMX_API bool RegisterNonRmxTcpHandler(NonRmxTcpHandler handler);

}  // namespace CORE
