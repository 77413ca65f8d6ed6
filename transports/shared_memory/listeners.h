/// The shared-memory listeners of this process: RPC, the legacy section or both, as the settings say.
#pragma once

#include <relaymesh/coresync.h>

#include <set>
#include <string>

#include "libs/common/process_wide.h"
#include "transports/shared_memory/legacy_start_up.h"

namespace CORE {

/// As the node manager or as the client's server. Tells the clients that wait for it.
bool startSharedMemListeners(bool clientServer);
void stopSharedMemListeners();

struct SharedMemListeners {
    corecritsec lock;  ///< Held to start and to stop.
    Ref<shareListenerServer> legacy;

    corecritsec namesLock;             ///< Innermost.
    std::set<std::string> namesInUse;  ///< The base names of the accepted connections that are open.
};

extern ProcessWide<SharedMemListeners> g_sharedMemListeners;

}  // namespace CORE
