/// `MessageQueueShared`: the send pool. It carries each message that leaves by a channel, each queued response, and
/// each message for a serial worker.
#pragma once

#include <relaymesh/message.h>

#include <atomic>

#include "messaging/pools/thread_share.h"

namespace CORE {

using MessageSubQueue = corethreadsharequeue<Message>;

extern template class corethreadshare<Message>;

class MessageQueueShared final : public corethreadshare<Message> {
public:
    static constexpr char kThreadName[] = "RelaymeshShare";

    /// `queueThreshold` is the number of messages that a sub-queue holds before its producers wait; 0 stands for 1000.
    /// `numThreads` is only logged.
    MessageQueueShared(const char* name, unsigned numThreads, unsigned queueThreshold);

    /// Queues a message, or discards it when `queue` is not open. Waits while `queue` is above the threshold, so the
    /// caller must hold no lock.
    void Post(MessageSubQueue& queue, MessagePtr message);

    /// `Post` for a caller that must not be held up.
    void PostWithoutWaiting(MessageSubQueue& queue, MessagePtr message);

    /// Queues the rest of a message that is partly sent. Never waits, and a sub-queue that is draining still takes it.
    void PostContinuation(MessageSubQueue& queue, MessagePtr message);

    /// Queues a keep-alive request or response ahead of everything else on `channel`. Never waits.
    void PostControl(MessageChannel& channel, bool response);

    /// Deletes the waiting messages of this id that arrived by `channel`. True when there were any.
    bool RemoveQueued(MessageSubQueue& queue, const wchar_t* id, const MessageChannel* channel);

    /// Deletes the waiting responses to this id, but for those that re-address it; with `onlyToChannel`, only those
    /// that would leave by `channel`.
    bool RemoveQueuedResponses(MessageSubQueue& queue, const wchar_t* id, const MessageChannel* channel,
                               bool onlyToChannel);

    /// Stops the pool, which goes with its last thread and its owner's reference.
    void Shutdown() { Stop(); }

    /// Messages posted and not yet consumed or discarded, and the most that there have been.
    int32_t pendingCount() const { return pending_; }
    int32_t highWaterMark() const { return highWaterMark_; }

    /// Kept by the three kinds of sub-queue, for the "Diag" operation.
    std::atomic<uint64_t> responseCount = 0;
    std::atomic<uint64_t> channelSendCount = 0;
    std::atomic<uint64_t> nonPooledDispatchCount = 0;

private:
    void QueueHandler(MessageSubQueue& queue, MessagePtr message) override;
    void QueueDiscard(MessageSubQueue& queue, MessagePtr message) override;
    void QueueGracefulShutdownComplete(MessageSubQueue& queue) override;
    void QueueIdle(MessageSubQueue& queue) override;

    void countAndPush(MessageSubQueue& queue, MessagePtr message, Entry entry);
    bool countOff(size_t removed);

    std::atomic<int32_t> pending_ = 0;
    std::atomic<int32_t> highWaterMark_ = 0;
};

}  // namespace CORE
