/// What a client and a server must agree on before they have a connection: names, settings and the client's record.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <optional>

#include "libs/common/bytes.h"

namespace CORE {

inline constexpr wchar_t kRpcProtocol[] = L"ncalrpc";

/// One of the two shared-memory servers.
struct ServerAddress {
    /// The node manager is global; the client's server belongs to its session unless a setting says otherwise.
    static ServerAddress of(bool clientServer);

    const char* prefix() const { return clientServer ? "qvcl_" : "qvnd_"; }
    wstr rpcEndpoint() const;

    /// The start of the names of the legacy listener's objects, and of those of one connection.
    mstr listenerName() const;
    mstr connectionBaseName(const mstr& connectionName) const;

    bool clientServer = false;
    bool global = true;
};

/// A client's request for a connection.
struct SharedMemConnectInfo {
    static constexpr uint32_t kLegacyVersion = 1;
    static constexpr uint32_t kRpcVersion = 2;
    static constexpr size_t kShortSize = 12;    ///< The form of version 0, which ends after `global`.
    static constexpr size_t kMinimumSize = 18;  ///< With a version and an empty SID.

    /// Nothing for a size that neither form has, or a SID without its terminator.
    static std::optional<SharedMemConnectInfo> decode(ByteView record);
    Bytes encode() const;

    mstr connectionName() const;

    uint32_t seqNo = 0;
    uint32_t pid = 0;
    uint32_t global = 0;
    uint32_t version = 0;
    wstr sidText;
};

mstr shareConnectionName(uint32_t pid, uint32_t seqNo, uint32_t version);

/// The event by which the server tells the client to look at the connection. Throws `coreException`.
[[nodiscard]] Ref<coreevent> openTemporaryEvent(const mstr& baseName);

/// What a client has in hand once the server has its request.
struct Initiated {
    uint32_t serverPid = 0;
    mstr baseName;
    Ref<coreevent> temporaryEvent;
};

/// Whether the settings rule out the RPC start-up.
bool isRpcStartUpDisabled();

/// Lets the other side watch this process. Only the first call does any work.
void allowPeersToWatchProcess();

}  // namespace CORE
