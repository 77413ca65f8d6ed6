#include "transports/shared_memory/share_connection.h"

#include <relaymesh/log.h>

#include "libs/common/runtime/deadline.h"

namespace CORE {
namespace {

constexpr DWORD kAcceptTimeoutMs = 30000;
constexpr DWORD kLastBlockTimeoutMs = 1000;

mstr halfName(const mstr& baseName, bool ofServer) {
    return baseName + (ofServer ? "server_" : "client_");
}

void* halfOf(const coreshared& section, bool ofServer) {
    return static_cast<uint8_t*>(section.address()) + (ofServer ? 0 : shareConnection::kHalfSize);
}

}  // namespace

shareConnection::shareConnection(const mstr& baseName, bool isServer, bool global, SECURITY_ATTRIBUTES* attributes,
                                 bool createAlways)
    : section_{mapSection(baseName + "shared", kSectionSize, !isServer && !createAlways, global, attributes)},
      own_{halfName(baseName, isServer), halfOf(*section_, isServer), global, kSharePartialReads, attributes},
      peer_{halfName(baseName, !isServer), halfOf(*section_, !isServer), global, 0, attributes} {
    if (isServer && !section_->existed()) writeCapacity();
}

void shareConnection::writeCapacity() {
    own_.header().capacity = kCapacity;
    peer_.header().capacity = kCapacity;
}

void shareConnection::writeClientPid(uint32_t pid) {
    own_.header().clientPid = pid;
    peer_.header().clientPid = pid;
}

void shareConnection::meetPeer(uint32_t pid) {
    own_.openPeer(pid);
    peer_.openPeer(pid);
    own_.recvDone();
}

bool shareConnection::sendAccepted() {
    return sendFlush({}, kShareAccepted, kAcceptTimeoutMs);
}

bool shareConnection::awaitAccepted() {
    MsgBinary block;
    uint32_t flags = 0;
    return recv(block, flags, kAcceptTimeoutMs) && block.empty() && (flags & kShareAccepted) != 0;
}

/// Publishing clears the partial-reads bit and the reader sets it before it signals. For a reader that does, the bit
/// alone tells that the half is free, which spares most blocks a kernel call; the event may then be left from before.
bool shareConnection::awaitSpace(DWORD timeoutMs) {
    if (!peerMarksConsumed_ || peer_.header().clientPid == 0) {
        if (!peer_.waitFree(timeoutMs)) return false;
        peerMarksConsumed_ = peer_.hasFlag(kSharePartialReads);
        return true;
    }
    for (const Deadline deadline{timeoutMs}; !peer_.hasFlag(kSharePartialReads) && !isClosed() && !tearingDown();) {
        if (!peer_.waitFree(deadline.remaining())) return false;
    }
    return true;
}

bool shareConnection::send(ByteView piece, DWORD timeoutMs) {
    if (piece.size() > room()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (pending_ == 0 && !isClosed() && !awaitSpace(timeoutMs)) return false;
    if (isClosed()) {
        SetLastError(ERROR_CONNECTION_ABORTED);
        return false;
    }
    std::ranges::copy(piece, peer_.data() + pending_);
    pending_ += static_cast<uint32_t>(piece.size());
    return true;
}

void shareConnection::publish(uint32_t flags) {
    ShareHeader& header = peer_.header();
    header.flags &= kShareClosed;
    header.flags |= flags;
    header.length = std::exchange(pending_, 0);
    peer_.signalData();
}

bool shareConnection::sendFlush(ByteView piece, uint32_t flags, DWORD timeoutMs) {
    if (!send(piece, timeoutMs)) return false;
    publish(flags);
    return true;
}

std::optional<ByteView> shareConnection::currentBlock() {
    const uint32_t length = own_.header().length;
    if (length <= kCapacity) return ByteView{own_.data(), length};

    SysMessage(kWarn, L"Shared memory peer announced a block of %u bytes, closing down", length);
    closed_ = true;
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
}

void shareConnection::releaseBlock() {
    own_.header().length = 0;
    own_.recvDone();
}

/// The flags come from the same read that tells whether the half is closed.
auto shareConnection::awaitBlock(DWORD timeoutMs) -> std::optional<Block> {
    if (!own_.waitData(timeoutMs)) return std::nullopt;
    const uint32_t flags = own_.header().flags;
    const bool closed = closed_ || (flags & kShareClosed) != 0 || peer_.hasFlag(kShareClosed);
    if (closed || tearingDown()) {
        SetLastError(ERROR_CONNECTION_ABORTED);
        return std::nullopt;
    }
    const std::optional<ByteView> bytes = currentBlock();
    if (!bytes) return std::nullopt;
    return Block{*bytes, flags};
}

bool shareConnection::recv(MsgBinary& out, uint32_t& flags, DWORD timeoutMs) {
    const std::optional<Block> block = awaitBlock(timeoutMs);
    if (!block || (!block->bytes.empty() && !out.append(block->bytes.data(), block->bytes.size()))) return false;
    flags = block->flags;
    releaseBlock();
    return true;
}

bool shareConnection::recvEx(ByteSpan buffer, DWORD timeoutMs) {
    while (!buffer.empty()) {
        if (remainder_.empty()) {
            const std::optional<Block> block = awaitBlock(timeoutMs);
            if (!block) {
                if (!isClosed()) SysMessage(kTrace, L"CORE::shareConnection::recvEx(): SharedMemChannel::recv failed");
                return false;
            }
            remainder_ = block->bytes;
        }
        const size_t count = std::min(remainder_.size(), buffer.size());
        std::ranges::copy(remainder_.first(count), buffer.begin());
        remainder_ = remainder_.subspan(count);
        buffer = buffer.subspan(count);
        if (remainder_.empty()) releaseBlock();
    }
    return true;
}

void shareConnection::close() {
    for (const Deadline deadline{kLastBlockTimeoutMs}; peer_.header().length != 0 && !isClosed();) {
        if (tearingDown() || deadline.expired() || !peer_.waitFree(deadline.remaining())) break;
    }

    closed_ = true;
    own_.header().flags |= kShareClosed;
    peer_.header().flags |= kShareClosed;
    own_.signalData();
    peer_.recvDone();
    peer_.signalData();
    own_.recvDone();
}

}  // namespace CORE
