#include "messaging/handler/handler_queue.h"

#include <relaymesh/ndc.h>

#include <ranges>

#include "messaging/filters/filter_run.h"
#include "messaging/handler/current_handler.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/messaging_state.h"

namespace CORE {

constinit ProcessWide<ResponseQueueMap> g_responseQueues;

handlerQueue::handlerQueue(MessageHandlerInt& owner, wstr name)
    : owner_{Ref<MessageHandlerInt>::share(&owner)}, name_{std::move(name)} {}

handlerQueue::~handlerQueue() = default;

void handlerQueue::QueueHandler(MessagePtr response) {
    if (const auto pool = g_messaging->sendPool.get()) ++pool->responseCount;
    const CurrentHandlerScope handling;
    const InheritedContext context{response->diagnosticContext};
    if (RunResponseFilters(response, false)) owner_->ResponseHandler(*response);
}

Ref<handlerQueue> ResponseQueueMap::RegisterResponseQueue(MessageHandlerInt& owner, const wstr& prefix) {
    const auto pool = g_messaging->sendPool.get();
    if (!pool) return nullptr;

    wstr name = prefix;
    name << L'_' << ++counter_;
    auto queue = makeRef<handlerQueue>(owner, std::move(name));
    pool->Attach(*queue);

    const coresync lock{ResponseQueueLock};
    queues_.erase(queue->name().view());
    queues_.emplace(queue->name().view(), queue);
    return queue;
}

void ResponseQueueMap::UnregisterResponseQueue(handlerQueue& queue) {
    {
        const coresync lock{ResponseQueueLock};
        queues_.erase(queue.name().view());
    }
    if (const auto pool = g_messaging->sendPool.get()) pool->CloseQueue(queue, false);
}

Ref<handlerQueue> ResponseQueueMap::find(const wstr& name) {
    const coresync lock{ResponseQueueLock};
    const auto entry = queues_.find(name.view());
    return entry == queues_.end() ? nullptr : entry->second;
}

std::vector<Ref<handlerQueue>> ResponseQueueMap::all() {
    const coresync lock{ResponseQueueLock};
    const auto queues = queues_ | std::views::values;
    return {queues.begin(), queues.end()};
}

}  // namespace CORE
