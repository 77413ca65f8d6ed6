/// A few threads that read all shared-memory channels of the process. The pool grows and shrinks with their number.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/process_wide.h"
#include "transports/shared_memory/reader_thread.h"

namespace CORE {

/// Has the pool read a channel from now on. False: the channel needs a thread of its own.
bool attachSharedMemReader(MessageChannel& channel, std::unique_ptr<MsgBinary> setupData);

/// The "System" operation "SharedMemReaderStat".
bool sharedReaderStatistics(const PropertyBag& request, PropertyBag& response);

/// Its lock is never held while a channel is read or ended.
class readerPool {
public:
    static constexpr wchar_t kPrefix[] = L"SharedMem reader opt, ";

    bool attach(SharedMemChannel& channel, std::unique_ptr<MsgBinary> setupData);
    void describe(PropertyBag& out);

    /// Ends every thread and its channels. The next attach starts afresh.
    void stop();

    // ---- For the threads ----

    /// False when another thread has detached the channel already.
    bool detachReaderFromThread(channelInfo& info);

    /// The channel's connection has come to know its peer.
    void watchPeerOf(channelInfo& info);

    /// Gives the channels of a thread that can no longer wait to other threads, as far as possible.
    void replace(threadInfo& broken);

    /// What an ending thread has left.
    ChannelList takeChannelsOf(threadInfo& thread);

    corecritsec lock;

private:
    bool prepare();
    bool attachReaderToThread(const Ref<channelInfo>& info);
    threadInfo* leastLoadedThread() const;
    threadInfo* startSharedMemReaderThread();
    threadInfo* threadOf(const channelInfo& info) const;
    bool hasThreadToSpare() const;
    void compactReaderThread();

    UniqueHandle placeholder_;  ///< Never signalled. Null until the first attach.
    bool stopsAtShutdown_ = false;
    size_t cores_ = 0;
    std::vector<Ref<threadInfo>> threads_;
    size_t channels_ = 0;
    size_t channelsMax_ = 0;
    size_t threadsMax_ = 0;
    int64_t channelsTotal_ = 0;
};

extern ProcessWide<readerPool> g_readerPool;

}  // namespace CORE
