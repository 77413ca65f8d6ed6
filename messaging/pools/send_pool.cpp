#include "messaging/pools/send_pool.h"

#include <relaymesh/log.h>

#include <algorithm>

#include "messaging/channel/message_channel.h"
#include "messaging/logged_call.h"
#include "messaging/pools/queue_limits.h"

namespace CORE {

MessageQueueShared::MessageQueueShared(const char* name, unsigned numThreads, unsigned queueThreshold)
    : corethreadshare{name, effectiveThreshold(queueThreshold)} {
    SysMessage(kDebug, L"%s MessageQueueShared started with numThreads=%u, queueTreshold=%u", GetExeBaseName(),
               effectiveThreads(numThreads), effectiveThreshold(queueThreshold));
    startFirstThread();
}

void MessageQueueShared::Post(MessageSubQueue& queue, MessagePtr message) {
    countAndPush(queue, std::move(message), Entry::Ordinary);
}

void MessageQueueShared::PostWithoutWaiting(MessageSubQueue& queue, MessagePtr message) {
    countAndPush(queue, std::move(message), Entry::NoWait);
}

void MessageQueueShared::PostContinuation(MessageSubQueue& queue, MessagePtr message) {
    countAndPush(queue, std::move(message), Entry::Continuation);
}

void MessageQueueShared::PostControl(MessageChannel& channel, bool response) {
    auto control = std::make_unique<Message>(response ? MessageKind::KeepAliveResponse : MessageKind::KeepAliveRequest);
    control->SetSendChannel(&channel);
    countAndPush(channel, std::move(control), Entry::Front);
}

bool MessageQueueShared::RemoveQueued(MessageSubQueue& queue, const wchar_t* id, const MessageChannel* channel) {
    return countOff(removeIf(queue, [&](const Message& message) { return message.IsNamedBy(id, channel); }));
}

bool MessageQueueShared::RemoveQueuedResponses(MessageSubQueue& queue, const wchar_t* id, const MessageChannel* channel,
                                               bool onlyToChannel) {
    // An answer that re-addresses a request also tells its sender the way to the worker's process, which the sender
    // needs whether or not it still waits: it drops the request itself.
    return countOff(removeIf(queue, [&](const Message& message) {
        return message.IsResponse() && message.correlationId.view() == id &&
               (!onlyToChannel || message.GetSendChannel() == channel) &&
               message.GetRespType() != respType::Readdressed;
    }));
}

void MessageQueueShared::QueueHandler(MessageSubQueue& queue, MessagePtr message) {
    --pending_;
    callLoggingFailure(L"EXCEPTION in MessageQueueShared::QueueHandler",
                       [&] { queue.QueueHandler(std::move(message)); });
}

void MessageQueueShared::QueueDiscard(MessageSubQueue& queue, MessagePtr message) {
    --pending_;
    callLoggingFailure(L"EXCEPTION in MessageQueueShared::QueueDiscard",
                       [&] { queue.QueueDiscard(std::move(message)); });
}

void MessageQueueShared::QueueGracefulShutdownComplete(MessageSubQueue& queue) {
    callLoggingFailure(L"EXCEPTION in MessageQueueShared::QueueGracefulShutdownComplete",
                       [&] { queue.QueueGracefulShutdownComplete(); });
}

void MessageQueueShared::QueueIdle(MessageSubQueue& queue) {
    callLoggingFailure(L"EXCEPTION in MessageQueueShared::QueueIdle", [&] { queue.QueueIdle(); });
}

void MessageQueueShared::countAndPush(MessageSubQueue& queue, MessagePtr message, Entry entry) {
    raiseMark(highWaterMark_, ++pending_);
    Push(queue, std::move(message), entry);
}

bool MessageQueueShared::countOff(size_t removed) {
    pending_ -= static_cast<int32_t>(removed);
    return removed != 0;
}

}  // namespace CORE
