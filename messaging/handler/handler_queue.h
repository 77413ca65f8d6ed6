/// `handlerQueue`: a named sub-queue on which the responses for one handler wait for a pool thread, and the map by
/// which a response finds it.
#pragma once

#include <relaymesh/coresync.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "libs/common/process_wide.h"
#include "messaging/pools/send_pool.h"

namespace CORE {

class MessageHandlerInt;

class handlerQueue final : public MessageSubQueue {
public:
    /// The queue and its owner hold each other until the owner is closed.
    handlerQueue(MessageHandlerInt& owner, wstr name);
    ~handlerQueue() override;

    /// Shows the response to the filters and gives it to its request. Also called in place by the routing thread.
    void QueueHandler(MessagePtr response) override;
    void QueueGracefulShutdownComplete() override {}

    MessageHandlerInt& owner() const { return *owner_; }
    const wstr& name() const { return name_; }

private:
    const Ref<MessageHandlerInt> owner_;
    const wstr name_;
};

class ResponseQueueMap {
public:
    /// Makes a queue named "prefix_number", lists it and attaches it to the send pool. Null when there is no pool.
    Ref<handlerQueue> RegisterResponseQueue(MessageHandlerInt& owner, const wstr& prefix);

    /// Takes the queue out of service and discards the responses that wait in it.
    void UnregisterResponseQueue(handlerQueue& queue);

    Ref<handlerQueue> find(const wstr& name);
    std::vector<Ref<handlerQueue>> all();

private:
    corecritsec ResponseQueueLock;
    std::map<std::wstring_view, Ref<handlerQueue>> queues_;  ///< each key is the name within its queue
    std::atomic<uint32_t> counter_ = 0;
};

extern ProcessWide<ResponseQueueMap> g_responseQueues;

}  // namespace CORE
