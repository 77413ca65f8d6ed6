/*
 * Asks the legacy listener for a connection by leaving a record in the section that all clients
 * share. A client draws a sequence number, derives the connection's base name from it, opens the
 * temporary event under that name and then sends the record. The named mutex covers the drawing
 * and the sending separately, so other clients may get their turn in between.
 */
#include <relaymesh/coreexception.h>
#include <relaymesh/coreosver.h>
#include <relaymesh/log.h>

#include "transports/shared_memory/legacy_start_up.h"
#include "transports/shared_memory/shared_protect.h"

namespace CORE {
namespace {

constexpr DWORD kSendTimeoutMs = 30000;

/// What the listener gets to take the record of a client that has died.
constexpr DWORD kOrphanedRecordMs = 500;

class shareListenerClient final : public shareListener {
public:
    explicit shareListenerClient(const ServerAddress& server)
        : shareListener{server, /*open=*/true},
          mutex_{(server.listenerName() + "mutex").c_str(), nullptr, FALSE, server.global},
          serverPid_{header().serverPid} {
        share_.openPeer(serverPid_);
    }

    uint32_t serverPid() const { return serverPid_; }

    uint32_t nextSeqNo() {
        const auto turn = takeTurn();
        // Incremented under the mutex, so that two clients do not draw the same number and with it
        // the same base name.
        return ++header().sequenceCounter;
    }

    bool send(ByteView record) {
        const auto turn = takeTurn();
        if (!share_.waitFree(kSendTimeoutMs)) return false;
        std::ranges::copy(record, share_.data());
        // Bytes and length must both be in place before `signalData()` wakes the listener.
        header().recordLength = static_cast<uint32_t>(record.size());
        share_.signalData();
        return true;
    }

private:
    using Turn = Unique<HANDLE, ReleaseMutex>;

    // After an owner's death the listener gets up to 500 ms to take a record that was sent.
    // `recvDone()` then marks the section free whatever the wait returned; otherwise a lost signal
    // would leave later clients waiting in `send()` until they time out.
    Turn takeTurn() {
        // An owner that died may have taken the signal that the section is free, and sent nothing.
        if (!mutex_.lock(INFINITE)) {
            WaitForSingleObject(share_.freeEvent(), kOrphanedRecordMs);
            share_.recvDone();
        }
        return Turn{mutex_.getMutex()};
    }

    coremutex mutex_;
    const uint32_t serverPid_;
};

bool readsExtendedRecord(const ServerAddress& server) {
    const mstr name = extendedRecordMarkerName(server);
    const mstr kernelName = server.global ? coreosver::globalName(name.c_str()) : name;
    // Only the event's existence matters, so the handle is closed at once.
    return bool{UniqueHandle{OpenEventA(SYNCHRONIZE, FALSE, kernelName.c_str())}};
}

}  // namespace

Initiated legacyInitiateConnect(const ServerAddress& server) {
    SharedMemConnectInfo info{.pid = GetCurrentProcessId(), .global = server.global};
    if (readsExtendedRecord(server)) {
        info.version = SharedMemConnectInfo::kLegacyVersion;
        info.sidText = sharedProtect{}.getUserSidText();
    }

    shareListenerClient listener{server};
    info.seqNo = listener.nextSeqNo();
    const mstr baseName = server.connectionBaseName(info.connectionName());
    // The event is opened before the record goes out, since the server can act on the record as
    // soon as it is sent.
    Initiated initiated{listener.serverPid(), baseName, openTemporaryEvent(baseName)};

    SysMessage(kDebug, L"Sending legacy initiate shared memory request, seqNo=%u, pid=%u, global=%u, version=%u",
               info.seqNo, info.pid, info.global, info.version);
    if (!listener.send(info.encode())) throw coreException(GetLastError(), L"Failed to send sharedmem connect info");
    return initiated;
}

}  // namespace CORE
