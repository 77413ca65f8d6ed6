/*
 * Implements one side of a shared-memory connection: its events, the handle of the peer process
 * and the waits for data and for free room. Only after openPeer has succeeded can a wait notice
 * the peer's end. wait tells four outcomes apart, and waitData and waitFree reduce them to true,
 * or to false with a last error. A clientPid of 0 in the shared header marks a connection without
 * a peer.
 */
#include "transports/shared_memory/share.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include <algorithm>

#include "libs/common/runtime/deadline.h"
#include "libs/common/runtime/module_lifetime.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

/// A writer that has waited this long says so in the log.
constexpr DWORD kSlowReaderMs = 10000;

bool failWith(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace

Ref<coreshared> mapSection(const mstr& name, uint32_t size, bool open, bool global, SECURITY_ATTRIBUTES* attributes) {
    auto section = makeRef<coreshared>(name.c_str(), size, open, global, attributes);
    if (section->size() < size) throw coreException(ERROR_INVALID_DATA, L"The shared memory section is too small");
    return section;
}

share::share(const mstr& name, void* half, bool global, uint32_t ownFlags, SECURITY_ATTRIBUTES* attributes)
    : half_{static_cast<ShareHeader*>(half)},
      eventStart_{(name + "eventStart").c_str(), attributes, FALSE, global},
      eventStop_{(name + "eventStop").c_str(), attributes, FALSE, global},
      name_{name},
      ownFlags_{ownFlags} {}

void share::openPeer(uint32_t pid) {
    if (pid == 0) pid = half_->clientPid;
    if (pid == 0) throw coreException(ERROR_PORT_UNREACHABLE, L"Server is unavailable");
    peerProcess_.reset(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!peerProcess_) throw coreException(GetLastError(), L"Failure to OpenProcess of peer");
}

// When several handles are signalled the lowest index wins, so the event goes before the peer's
// end. Without a peer handle, index 1 is the shutdown event, hence the test of peerProcess_ at the
// end. A failed wait counts as Interrupted.
share::Woken share::wait(HANDLE event, DWORD timeoutMs) const {
    if (mustNotWait()) return Woken::Event;

    HANDLE handles[3] = {event};
    DWORD count = 1;
    if (peerProcess_) handles[count++] = peerProcess_.get();
    if (yieldsToShutdown_) handles[count++] = g_messaging->shutdownEvent();

    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0) return Woken::Event;
    if (result == WAIT_TIMEOUT) return Woken::Timeout;
    return peerProcess_ && result == WAIT_OBJECT_0 + 1 ? Woken::PeerEnded : Woken::Interrupted;
}

bool share::waitData(DWORD timeoutMs) {
    const Woken woken = wait(dataEvent(), timeoutMs);
    return woken == Woken::Event ||
           failWith(woken == Woken::Timeout ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_CONNECTION_ABORTED);
}

bool share::waitFree(DWORD timeoutMs) {
    if (half_->clientPid == 0) return failWith(ERROR_CONNECTION_ABORTED);

    const Deadline deadline{timeoutMs};
    // A timeout of 30000 is split into 10000, the log line and the roughly 20000 left; one of 5000
    // is a single wait.
    Woken woken = wait(freeEvent(), std::min(timeoutMs, kSlowReaderMs));
    if (woken == Woken::Timeout && timeoutMs > kSlowReaderMs) {
        SysMessage(kTrace, L"Detected a slow, stalled or dead shared memory receiver, name=%S, timeout=%u", name_,
                   timeoutMs);
        woken = wait(freeEvent(), deadline.remaining());
    }
    // Later calls then fail at the first test, without waiting.
    if (woken == Woken::PeerEnded) half_->clientPid = 0;
    return woken == Woken::Event ||
           failWith(woken == Woken::Timeout ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_CONNECTION_ABORTED);
}

void share::recvDone() {
    // The flags come first, so that whoever the event wakes finds them set.
    half_->flags |= ownFlags_;
    eventStop_.unlock();
}

}  // namespace CORE
