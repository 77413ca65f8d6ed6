/// A client's end of a direct channel, and the two steps by which the node manager has it made.
#pragma once

#include <vector>

#include "transports/shared_memory/shared_mem_channel.h"

namespace CORE {

/// The peer may send as soon as it has connected, but who it is counts only once the node manager has said so. What
/// arrives before then waits in the channel.
class DirectChannel final : public SharedMemChannel {
public:
    using SharedMemChannel::SharedMemChannel;

    /// Takes the message while the peer is not confirmed yet.
    bool defer(MessagePtr& message);

    bool isConfirmed() const { return confirmed_; }

    /// Processes the messages that have waited, and lets all later ones through.
    void confirm();

private:
    std::atomic<bool> confirmed_{};
    // Guarded by `stateLock`.
    DWORD confirmingThread_ = 0;
    std::vector<MessagePtr> deferred_;
};

/// Serves either step, on the thread that sends for `viaChannel`, the channel to the node manager.
bool DirectSharedMemoryCreate(const PropertyBag& request, PropertyBag& answer, MessageChannel& viaChannel);

/// The direct channel to the client that the node manager knows as `targetId`; null when there is none.
Ref<DirectChannel> directChannelTo(MessageChannel& viaChannel, int64_t targetId);

}  // namespace CORE
