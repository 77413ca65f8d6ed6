#pragma once

#include <atomic>
#include <memory>

#include "transports/shared_memory/shared_mem_channel.h"

namespace CORE {

/// A channel as a pooled reader holds it. While it changes threads two of them may serve it; they take turns.
class channelInfo final : public coreref {
public:
    /// `setupData` is given when the channel is to authenticate on the reader.
    channelInfo(SharedMemChannel& channel, Ref<shareConnection> connection, std::unique_ptr<MsgBinary> setupData);
    ~channelInfo() override;

    // ---- Under the pool's lock ----

    /// Takes the pool's own copies of what it waits on. `placeholder` stands for a peer that is not known yet; call it
    /// again once it is.
    bool duplicateHandles(HANDLE placeholder);
    HANDLE dataEvent() const { return dataEvent_.get(); }
    HANDLE peerSlot() const { return peerProcess_ ? peerProcess_.get() : placeholder_.get(); }
    bool canBeWaitedOn() const;

    // ---- With no lock held ----

    /// Hands the channel its set-up data, if that is still to do.
    bool feedSetupData();

    /// Hands the channel the block in its half, if there is one, and gives the half back.
    void feedBlock();

    void reportEnd();
    bool isClosed() const { return connection_->isClosed(); }
    const MessageChannel* channel() const { return channel_.get(); }

    static inline constinit std::atomic<int> channelInfoCount{};

private:
    const Ref<SharedMemChannel> channel_;
    const Ref<shareConnection> connection_;
    corecritsec readLock_;
    std::unique_ptr<MsgBinary> setupData_;  ///< Guarded by `readLock_`.
    UniqueHandle dataEvent_;
    UniqueHandle placeholder_;
    UniqueHandle peerProcess_;
};

}  // namespace CORE
