/*
 * Builds the endpoint and object names by which a client and a server find each other, and
 * converts the client's request to and from bytes. ServerAddress::of picks the server and its
 * scope, and the naming methods start from its prefix. A connection's name comes from
 * shareConnectionName, and both sides must feed it the same pid, sequence number and version, or
 * they end up with different objects.
 */
#include "transports/shared_memory/rendezvous.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/coresecurity.h>
#include <relaymesh/product.h>

#include "messaging/node_manager_settings.h"

namespace CORE {

ServerAddress ServerAddress::of(bool clientServer) {
    const auto isMadeGlobal = [] {
        return wstr::readRegistryPolicyOverride(productRegPath() + L"\\Client\\GlobalClientSharedMem", L"").toBool();
    };
    return {clientServer, !clientServer || isMadeGlobal()};
}

// Gives qvnd_sharedMem for the global node manager, for example, and qvcl_3_sharedMem for a
// client's server that belongs to session 3.
wstr ServerAddress::rpcEndpoint() const {
    return global ? wstr::printf(L"%SsharedMem", prefix())
                  : wstr::printf(L"%S%u_sharedMem", prefix(), coreportable::getSessionId());
}

mstr ServerAddress::listenerName() const {
    return mstr{prefix()} + "sharedMem_";
}

mstr ServerAddress::connectionBaseName(const mstr& connectionName) const {
    return mstr{prefix()} + "sharedMem_conn_" + connectionName + "_";
}

std::optional<SharedMemConnectInfo> SharedMemConnectInfo::decode(ByteView record) {
    ByteReader in{record};
    SharedMemConnectInfo info;
    info.seqNo = in.littleEndian<uint32_t>();
    info.pid = in.littleEndian<uint32_t>();
    info.global = in.littleEndian<uint32_t>();
    if (record.size() != kShortSize) {
        info.version = in.littleEndian<uint32_t>();
        while (const auto c = in.littleEndian<wchar_t>()) info.sidText << c;
    }
    return in.failed() ? std::nullopt : std::optional{std::move(info)};
}

Bytes SharedMemConnectInfo::encode() const {
    // kMinimumSize already counts the terminator that is copied along below, so a SID text of 10
    // characters gives 18 + 20 = 38 bytes.
    Bytes record(version == 0 ? kShortSize : kMinimumSize + sidText.length() * sizeof(wchar_t));
    ByteWriter out{record};
    for (const uint32_t field : {seqNo, pid, global}) out.littleEndian(field);
    if (version != 0) {
        out.littleEndian(version);
        out.put(byteView(sidText.c_str(), (sidText.length() + 1) * sizeof(wchar_t)));
    }
    return record;
}

mstr SharedMemConnectInfo::connectionName() const {
    return shareConnectionName(pid, seqNo, version);
}

mstr shareConnectionName(uint32_t pid, uint32_t seqNo, uint32_t version) {
    // Process 4242 with sequence number 7 gives 4242_7 from version 2 on, and plain 7 before.
    return version >= SharedMemConnectInfo::kRpcVersion ? mstr::printf("%u_%u", pid, seqNo) : mstr{seqNo};
}

Ref<coreevent> openTemporaryEvent(const mstr& baseName) {
    return makeRef<coreevent>((baseName + "eventTmp").c_str(), nullptr, FALSE, /*global=*/true);
}

bool isRpcStartUpDisabled() {
    return nodeManagerSetting(L"disableRPCSharedMemListener", L"false").toBool();
}

void allowPeersToWatchProcess() {
    [[maybe_unused]] static const bool allowed = (coreany::allowProcessSync(), true);
}

}  // namespace CORE
