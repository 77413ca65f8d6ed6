/// `StartFlags`: the part that a process plays among the others, as given to `Relaymesh::Start`.
///
/// Ownership and threading: constants only.
///
/// Layer: messaging
#pragma once

#include <cstdint>

namespace CORE {

enum StartFlags : uint32_t {
    kStartNodeManager = 0x1,            ///< listens on the node manager's shared memory
    kStartClientServer = 0x2,           ///< listens on the client's shared memory
    kStartSocketListener = 0x4,         ///< listens on TCP and stands for the whole machine in routes
    kStartNoDirectChannels = 0x100,     ///< takes no part in direct shared-memory channels
    kStartSessionSide = 0x1000,         ///< keeps a shared-memory channel to the node manager
    kStartIsolatedPluginHost = 0x2000,  ///< hosts one plug-in for the node manager
    kStartAnnounceWorkers = 0x4000,     ///< announces every worker to the node manager, and sends everything there
    kStartConnectToClient = 0x8000,     ///< keeps a shared-memory channel to the client's server

    /// Any of these: other processes connect to this one.
    kStartAnyListener = kStartNodeManager | kStartClientServer | kStartSocketListener,
};

}  // namespace CORE
