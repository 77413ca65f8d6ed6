#pragma once

#include "transports/shared_memory/rendezvous.h"

namespace CORE {

/// Creates the connection that a client has asked for and has it authenticated, on a thread of its own or on a pooled
/// reader. False when the server is out of slots, memory or threads; throws `coreException` when a kernel object cannot
/// be made. Either way nothing is left behind.
bool AcceptSharedMemoryConnect(const ServerAddress& server, const SharedMemConnectInfo& info);

}  // namespace CORE
