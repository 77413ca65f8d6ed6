// The first station of every request, post and cancel: its channel, its route, or a worker.
#include <relaymesh/log.h>

#include "messaging/message/cancel_watch.h"
#include "messaging/routing/route_lookup.h"
#include "messaging/routing/routing.h"
#include "workers/dispatch.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

/// Writes into a peer's request the marker by which its responses will find their way back through this process.
Backtrack markWayBack(Message& request, const wstr& target) {
    Backtrack backtrack{MessageHandler::GenerateId(), std::make_unique<RouteBacktrack>(request)};
    request.queue = target + L",[[" + backtrack.key + L"]" + request.GetResponseQueue();
    return backtrack;
}

void sendAlongRoute(MessagePtr message, const wstr& target, const Route& route) {
    const bool forPeer = message->IsRequest() && message->GetChannel();
    Backtrack backtrack = forPeer ? markWayBack(*message, target) : Backtrack{};
    if (SendRouted(*framework().system.get_pinth(), message, nullptr, route.name, route.rest,
                   forPeer ? &backtrack : nullptr))
        return;
    if (forPeer) message->queue = backtrack.record->queue;
    failRouting(*message, target);
}

/// Ends the request `id` of `channel` wherever it has got to: a queue, a work item, the way back, or another process.
void cancelRequest(const wstr& id, MessageChannel* channel) {
    const Ref<MessageQueue> dispatchQueue = g_messaging->dispatchQueue.get();
    if (!dispatchQueue) return;
    dispatchQueue->RemoveQueued(id, channel);
    CancelWatch::cancel(id, channel);
    for (const Ref<Worker>& worker : allWorkers()) {
        if (worker->CancelWorkerRequest(id, channel)) break;
    }

    if (!channel) return;
    if (const Ref<MessageQueueShared> sendPool = g_messaging->sendPool.get())
        sendPool->RemoveQueuedResponses(*channel, id, channel, true);
    channel->CancelChunkedMessage(id);
    CancelRoutedRequests(*channel, &id);
}

}  // namespace

void RouteRequest(MessagePtr message) {
    if (g_messaging->isShuttingDown()) return message->AnswerWith(respType::ShuttingDown);
    if (const auto channel = Ref<MessageChannel>::share(message->GetSendChannel()))
        return channel->QueueSend(std::move(message));

    wstr target = message->GetTargetQueue();
    while (const std::optional<Route> route = splitRoute(target)) {
        if (!message->CountRoute()) return failRouting(*message, target);
        if (!route->name.equalsi(L"local")) return sendAlongRoute(std::move(message), target, *route);

        target = route->rest;
        message->SetTargetQueue(target);
        if (!authorizeRemainder(*message)) return message->AnswerWith(respType::NotAuthorized);
    }

    if (message->kind == MessageKind::Cancel) return cancelRequest(message->id, message->GetChannel());
    if (!DispatchToWorker(message, target)) RouteMessage(std::move(message));
}

void failRouting(Message& message, const wstr& target) {
    SysMessage(kWarn, L"Unable to locate route for queue %s with hint %s.", target, message.hint);
    message.AnswerWith(respType::RoutingFailed);
}

wstr machineInRoute(const wstr& queue) {
    const std::optional<Route> route = splitRoute(queue);
    return route && route->name.find(L'\\') == wstr::npos ? route->name : wstr{};
}

}  // namespace CORE
