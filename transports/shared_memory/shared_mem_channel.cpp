#include "transports/shared_memory/shared_mem_channel.h"

#include "messaging/channel/channel_log.h"

namespace CORE {
namespace {

constinit std::atomic<int64_t> g_lastChannelId{};

DWORD waitTime(uint32_t timeoutMs) {
    return timeoutMs == 0 ? INFINITE : timeoutMs;
}

}  // namespace

SharedMemChannel::SharedMemChannel(Ref<shareConnection> connection)
    : id_{++g_lastChannelId}, connection_{std::move(connection)} {}

Ref<shareConnection> SharedMemChannel::sharedConnection() const {
    const coresync lock{stateLock};
    return connection_;
}

Ref<shareConnection> SharedMemChannel::connectionForTransfer() const {
    Ref<shareConnection> link = sharedConnection();
    if (link && isAuthenticated()) {
        link->own().outlastShutdown();
        link->peer().outlastShutdown();
    }
    return link;
}

void SharedMemChannel::ChannelClose(bool /*graceful*/) {
    coresync lock{stateLock};
    const Ref<shareConnection> link = std::move(connection_);
    lock.unlock();
    if (link) link->close();
    Release();
}

uint32_t SharedMemChannel::ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) {
    const Ref<shareConnection> link = connectionForTransfer();
    const ByteSpan space{static_cast<uint8_t*>(buffer), size};
    return link && !link->isClosed() && link->recvEx(space, waitTime(timeoutMs)) ? size : 0;
}

/// A block is published when it is full and at the end of each call, unless more of the send pool's messages follow
/// at once: then the last block takes their bytes too, and ChannelPublish() sends it after the last of them.
bool SharedMemChannel::ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) {
    const Ref<shareConnection> link = connectionForTransfer();
    if (!link) return false;
    for (ByteView rest = byteView(data, size); !rest.empty();) {
        if (link->room() == 0) link->publish();
        const ByteView piece = rest.first(std::min<size_t>(rest.size(), link->room()));
        if (!append(*link, piece, timeoutMs)) return sendFailed(*link, L"CORE::SharedMemChannel::ChannelSend", L"send");
        rest = rest.subspan(piece.size());
        if (rest.empty() && holdsBack(*link)) {
            holdUntilIdle();
        } else {
            link->publish();
        }
    }
    return true;
}

bool SharedMemChannel::ChannelSendCompose(const void* data, uint32_t size, uint32_t timeoutMs) {
    const Ref<shareConnection> link = connectionForTransfer();
    if (!link) return false;
    if (size == 0) return true;
    if (size > link->room()) link->publish();
    if (!append(*link, byteView(data, size), timeoutMs)) {
        return sendFailed(*link, L"CORE::SharedMemChannel::ChannelSendCompose", L"send compose");
    }
    if (!link->peer().hasFlag(kSharePartialReads)) link->publish();
    return true;
}

void SharedMemChannel::ChannelPublish() {
    if (const Ref<shareConnection> link = sharedConnection(); link && link->holdsBytes()) link->publish();
}

/// Only a reader that takes blocks piece by piece may find the end of one message and the start of the next in a block.
bool SharedMemChannel::holdsBack(const shareConnection& link) const {
    return sendsFollow() && isAuthenticated() && link.peerReadsPiecewise();
}

bool SharedMemChannel::append(shareConnection& link, ByteView piece, uint32_t timeoutMs) const {
    // The two sides of a negotiation take turns, so a signal from the peer now means that it has hung up.
    if (!isAuthenticated() && (!link.own().peerProcess() || link.own().waitData(0))) {
        SetLastError(ERROR_CONNECTION_ABORTED);
        return false;
    }
    return link.send(piece, waitTime(timeoutMs));
}

bool SharedMemChannel::sendFailed(const shareConnection& link, const wchar_t* operation, const wchar_t* step) const {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_REQUEST_TIMEOUT || link.isClosed()) return false;
    if (isAuthenticated()) {
        logChannel(kTrace, operation, this, L"SharedMemChannel::%s failed, error=%s", step, wstr::formatError(error));
    } else {
        logChannel(kTrace, operation, this, L"SharedMemChannel::%s failed, no reader started, disconnect assumed",
                   step);
    }
    return false;
}

}  // namespace CORE
