/*
 * Moves what a peer has written in a connection's half into the channel, on behalf of a pooled
 * reader. The pool first has handles duplicated under its own lock so that it can wait on them;
 * after a wake-up the reader calls the feeding methods with no pool lock held. Those take
 * `readLock_`, so two threads that serve the same channel for a while do not mix their blocks.
 */
#include "transports/shared_memory/channel_info.h"

#include <relaymesh/log.h>

namespace CORE {
namespace {

/// A handle that is there stays, because a reader may be waiting on it.
bool duplicateOnce(HANDLE source, UniqueHandle& copy) {
    const HANDLE process = GetCurrentProcess();
    if (copy || DuplicateHandle(process, source, process, copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) return true;
    const DWORD error = GetLastError();
    SysMessage(kError, L"Failed to duplicate channelInfo handle, %s", wstr::formatError(error));
    return false;
}

}  // namespace

channelInfo::channelInfo(SharedMemChannel& channel, Ref<shareConnection> connection,
                         std::unique_ptr<MsgBinary> setupData)
    : channel_{Ref<SharedMemChannel>::share(&channel)},
      connection_{std::move(connection)},
      setupData_{std::move(setupData)} {
    ++channelInfoCount;
}

channelInfo::~channelInfo() {
    --channelInfoCount;
}

// On the second call the data event's copy stays and only the peer's process is added;
// `peerSlot()` then switches from the placeholder to it.
bool channelInfo::duplicateHandles(HANDLE placeholder) {
    const share& half = connection_->own();
    return duplicateOnce(half.dataEvent(), dataEvent_) &&
           (half.peerProcess() ? duplicateOnce(half.peerProcess(), peerProcess_)
                               : duplicateOnce(placeholder, placeholder_));
}

bool channelInfo::canBeWaitedOn() const {
    DWORD flags = 0;
    return GetHandleInformation(dataEvent(), &flags) && GetHandleInformation(peerSlot(), &flags);
}

bool channelInfo::feedSetupData() {
    const coresync lock{readLock_};
    // Moving the data out under the lock means it is fed once: a second thread finds null and
    // returns false.
    const std::unique_ptr<MsgBinary> setupData = std::move(setupData_);
    if (setupData && !channel_->FeedSetupData(*setupData)) channel_->Abort();
    return setupData != nullptr;
}

void channelInfo::feedBlock() {
    const coresync lock{readLock_};
    std::optional<ByteView> block = connection_->currentBlock();
    if (!block) return reportEnd();
    if (block->empty()) return connection_->releaseBlock();

    // A step of the negotiation answers the peer, who must not find its half still taken.
    Bytes copy;
    if (!channel_->isAuthenticated()) {
        copy.assign(block->begin(), block->end());
        block = copy;
        connection_->releaseBlock();
    }
    uint32_t left = 0;
    if (!channel_->FeedReceiveBuffer(block->data(), static_cast<uint32_t>(block->size()), &left)) return;
    // An empty `copy` means the channel read straight from the half, which can go back only now.
    // Empty blocks have left above, so it cannot mean anything else.
    if (copy.empty()) connection_->releaseBlock();
    channel_->ChannelRecvDone(left);
}

// `feedBlock()` gets here with `readLock_` already held, so the lock must let its owner enter
// again.
void channelInfo::reportEnd() {
    const coresync lock{readLock_};
    channel_->ChannelRecvDone(0);
}

}  // namespace CORE
