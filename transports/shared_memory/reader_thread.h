#pragma once

#include <relaymesh/corethread.h>

#include <vector>

#include "transports/shared_memory/channel_info.h"

namespace CORE {

class readerPool;

using ChannelList = std::vector<Ref<channelInfo>>;

/// One thread of the pool. It waits for its control event and, for each channel, for data and for the peer's end.
class threadInfo final : public corerunnable {
public:
    static constexpr size_t kMostChannels = (MAXIMUM_WAIT_OBJECTS - 1) / 2;

    explicit threadInfo(readerPool& pool);

    void run() override { ThreadEntry(); }

    /// Has the thread look at the two fields below.
    void wake() { control_.unlock(); }

    uint32_t handleCount() const { return static_cast<uint32_t>(1 + 2 * channels.size()); }

    // Guarded by the pool's lock.
    ChannelList channels;
    bool retiring = false;  ///< The thread has left the pool; it ends the channels that it still has, then itself.

private:
    void ThreadEntry();
    std::optional<size_t> awaitEntry();
    bool refresh();
    void end(channelInfo& info, bool peerEnded);

    readerPool& pool_;
    coreevent control_{nullptr, nullptr, FALSE};

    // The thread's own copy, which stays valid while it waits.
    ChannelList watched_;
    std::vector<HANDLE> waitHandles_;  ///< Twice in a row, so that a wait can begin at any entry.
    size_t firstEntry_ = 0;
};

}  // namespace CORE
