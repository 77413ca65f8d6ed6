/*
 * Runs the server's end of the shared section. The constructor claims the listener's name,
 * `recv()` then takes record after record on its thread, and `stop()` ends that loop from another
 * one. Each record is copied out and the section freed before the record is decoded and accepted,
 * so a slow accept does not keep the next client from writing.
 */
#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include "transports/shared_memory/accept.h"
#include "transports/shared_memory/legacy_start_up.h"
#include "workers/start_signals.h"

namespace CORE {

shareListenerServer::shareListenerServer(const ServerAddress& address)
    : shareListener{address, /*open=*/false},
      address_{address},
      listenMarker_{(address.listenerName() + "eventListen").c_str(), nullptr, FALSE, address.global, TRUE} {
    // The marker's earlier existence shows that another server holds the name. This must be
    // checked before the header is written, or the process id and counter of that server would be
    // overwritten.
    if (listenMarker_.existed()) throw coreException(ERROR_ADDRESS_ALREADY_ASSOCIATED, L"Server already started");
    extendedRecordMarker_.emplace(extendedRecordMarkerName(address).c_str(), nullptr, TRUE, address.global, TRUE);
    share_.outlastShutdown();
    header().capacity = kCapacity;
    header().sequenceCounter = 0;
    header().serverPid = GetCurrentProcessId();
}

void shareListenerServer::recv() {
    const wchar_t* const kind = address_.clientServer ? L"client " : L"";
    // Opens the section for the first record, as clients wait for it to be free before they write.
    share_.recvDone();
    SysMessage(kInfo, L"The %sSharedMemServer Listener is active", kind);
    signalServerStartEvent();

    // Once the process is tearing down every wait returns at once.
    while (share_.waitData(INFINITE) && !stopped_ && !tearingDown()) {
        if (const std::optional<Bytes> record = takeRecord()) serve(*record);
    }
    SysMessage(kDebug, L"The %sSharedMemServer Listener is shutting down.", kind);
}

void shareListenerServer::stop() {
    // Set before the signal, so that the woken loop sees it and does not take the wake-up for a
    // record.
    stopped_ = true;
    header().serverPid = 0;
    share_.signalData();
}

std::optional<Bytes> shareListenerServer::takeRecord() {
    std::optional<Bytes> record;
    // The length is read once, because clients can write to the header and a second read might
    // differ from the value checked. At most 4080 bytes fit: 4096 less the 16 of the header. A
    // larger length loses the record, but the section is still freed.
    if (const uint32_t size = header().recordLength; size <= kCapacity) {
        record.emplace(share_.data(), share_.data() + size);
    } else {
        SysMessage(kError, L"shareListenerServer::recv(): Received invalid data size %d terminating connection.", size);
    }
    header().recordLength = 0;
    share_.recvDone();
    return record;
}

void shareListenerServer::serve(ByteView record) const {
    const std::optional<SharedMemConnectInfo> info = SharedMemConnectInfo::decode(record);
    if (!info) {
        SysMessage(kError, L"Listener got connect info of bad size=%u, expected min size=%u",
                   static_cast<uint32_t>(record.size()), static_cast<uint32_t>(SharedMemConnectInfo::kMinimumSize));
        return;
    }
    SysMessage(kDebug, L"Received legacy initiate shared memory request, seqNo=%u, pid=%u, global=%u, version=%u",
               info->seqNo, info->pid, info->global, info->version);
    // A `coreException` costs only this client its connection; the loop goes on with the next
    // record.
    try {
        AcceptSharedMemoryConnect(address_, *info);
    } catch (const coreException& e) {
        SysMessage(kError, L"Failed to initiate shared memory, %s.  %s", e.message(), wstr::formatError(e.code()));
    }
}

}  // namespace CORE
