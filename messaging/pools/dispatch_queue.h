/// `MessageQueue`: the dispatch queue, on which pooled workers run. It shields the process from floods: above four
/// fifths of its threshold it delays those who enqueue, at the threshold it answers `SystemBusy`, and when all its
/// threads are busy a few administrative requests still get a thread of their own.
#pragma once

#include <relaymesh/message.h>

#include <atomic>

#include "messaging/pools/pooled_queue.h"

namespace CORE {

extern template class corepooledqueue<Message>;

/// Whether a message is served even when every dispatch thread is busy.
bool IsPrivilegedMessage(const Message& message);

class MessageQueue final : public corepooledqueue<Message> {
public:
    using Handler = void (*)(MessagePtr message, void* context);
    using StateFunction = void (*)(bool paused, void* context);
    using ExitFunction = void (*)(void* argument);

    static constexpr char kThreadName[] = "RelaymeshDispatch";

    /// 0 stands for one thread and for a threshold of 1000. `onState` is told when the queue begins to run, `onExit`
    /// when it is deleted.
    MessageQueue(const char* name, Handler handler, void* context, unsigned numThreads, unsigned queueThreshold,
                 StateFunction onState = nullptr, ExitFunction onExit = nullptr, void* exitArgument = nullptr);
    ~MessageQueue() override;

    /// Queues the message or refuses it. May take 100 ms and may answer the message, so the caller must hold no lock.
    void DispatchEnqueue(MessagePtr message);

    /// Deletes the waiting messages of this id that arrived by `channel`. True when there were any.
    bool RemoveQueued(const wchar_t* id, const MessageChannel* channel);

    /// Stops the queue, which goes with its last thread and its owner's reference. Without `drain` the waiting requests
    /// are answered `ShuttingDown` on this thread, so the caller must hold no lock.
    void Shutdown(bool drain) { Stop(drain, false); }

    size_t waitingCount() { return load().waiting; }
    size_t threshold() const { return threshold_; }

    /// The greatest number of messages that have waited at once.
    size_t highWaterMark() const { return highWaterMark_; }

private:
    class PrivilegedThread;

    void QueueHandler(MessagePtr message, size_t remaining) override;
    void QueueReject(MessagePtr message) override;
    void QueueStateChange(State state) override;

    void handle(MessagePtr message);
    bool startPrivilegedThread(MessagePtr& message);
    void refuseAsBusy(Message& message);
    void raiseUsageLevel(size_t waiting);
    void lowerUsageLevel(size_t waiting);

    const Handler handler_;
    void* const context_;
    const StateFunction onState_;
    const ExitFunction onExit_;
    void* const exitArgument_;
    const size_t threshold_;
    std::atomic<size_t> highWaterMark_ = 0;
    std::atomic<unsigned> usageLevel_ = 0;  ///< the last reported step, in per cent of the threshold
    std::atomic<uint64_t> nextBusyLogTick_ = 0;
    std::atomic<unsigned> privilegedThreads_ = 0;
};

}  // namespace CORE
