#include "transports/shared_memory/reader_thread.h"

#include <relaymesh/log.h>

#include "transports/shared_memory/reader_pool.h"

namespace CORE {

threadInfo::threadInfo(readerPool& pool)
    : corerunnable{"SharedMemReaderThread", nullptr, nullptr, THREAD_PRIORITY_HIGHEST}, pool_{pool} {
    // With the room at hand, moving a channel cannot fail half-way.
    channels.reserve(kMostChannels);
    waitHandles_.reserve(2 * MAXIMUM_WAIT_OBJECTS);
    SysMessage(kDebug, L"%sthreadInfo CREATED 0x%p", readerPool::kPrefix, this);
}

void threadInfo::ThreadEntry() {
    SysMessage(kTrace, L"threadInfo::ThreadEntry(): Shared memory shared reader thread 0x%p starting.", this);
    for (bool wanted = refresh(); wanted;) {
        const std::optional<size_t> entry = awaitEntry();
        if (!entry) {
            pool_.replace(*this);
            break;
        }
        if (*entry == 0) {
            wanted = refresh();
            continue;
        }
        // A signal that this thread has consumed is its to serve, even if the channel has just moved to another.
        const Ref<channelInfo> info = watched_[(*entry - 1) / 2];
        const bool peerEnded = *entry % 2 == 0;
        if (peerEnded || info->isClosed()) {
            end(*info, peerEnded);
            wanted = refresh();
        } else if (info->feedSetupData()) {
            pool_.watchPeerOf(*info);
        } else {
            info->feedBlock();
        }
    }

    watched_.clear();
    for (const Ref<channelInfo>& info : pool_.takeChannelsOf(*this)) info->reportEnd();
}

/// The first signalled entry wins a wait, so each wait begins behind the channel that was served last.
std::optional<size_t> threadInfo::awaitEntry() {
    const auto count = static_cast<DWORD>(waitHandles_.size() / 2);
    const size_t first = firstEntry_ < count ? firstEntry_ : 0;
    const DWORD result = WaitForMultipleObjects(count, &waitHandles_[first], FALSE, INFINITE);
    if (result < count) {
        const size_t entry = (first + result) % count;
        firstEntry_ = entry % 2 == 0 ? entry + 1 : entry + 2;
        return entry;
    }

    if (const DWORD error = GetLastError(); result == WAIT_FAILED) {
        SysMessage(kError, L"%sWAIT FAILED, handleCount=%u, error=%s", readerPool::kPrefix, count,
                   wstr::formatError(error));
    } else {
        SysMessage(kError, L"%sWAIT ABANDONED, pos=%u, handleCount=%u", readerPool::kPrefix, result - WAIT_ABANDONED_0,
                   count);
    }
    return std::nullopt;
}

/// False when the thread is to end.
bool threadInfo::refresh() {
    // Let go of after the lock, because it may hold the last reference to a channel.
    const ChannelList before = std::move(watched_);
    const coresync lock{pool_.lock};
    if (retiring) return false;

    watched_ = channels;
    waitHandles_.clear();
    for (int copy = 0; copy < 2; ++copy) {
        waitHandles_.push_back(control_.getEvent());
        for (const Ref<channelInfo>& info : watched_) {
            waitHandles_.insert(waitHandles_.end(), {info->dataEvent(), info->peerSlot()});
        }
    }
    return true;
}

void threadInfo::end(channelInfo& info, bool peerEnded) {
    if (!pool_.detachReaderFromThread(info)) return;
    SysMessage(kDebug, L"%s%s - reader 0x%p in thread 0x%p", readerPool::kPrefix,
               peerEnded ? L"peer is dead" : L"peer disconnected", &info, this);
    // The signal of the last block may have gone to the thread that had the channel before.
    if (peerEnded && !info.isClosed()) info.feedBlock();
    info.reportEnd();
}

}  // namespace CORE
