#include "messaging/handler/response_routing.h"

#include <relaymesh/log.h>

#include "messaging/channel/message_channel.h"
#include "messaging/handler/handler_queue.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/routing/route_lookup.h"
#include "messaging/routing/routing.h"

namespace CORE {

void RouteResponseMessage(MessagePtr response) {
    const wstr destination = response->GetDestinationQueue();
    if (const auto route = splitRoute(destination)) {
        if (response->CountRoute() && RouteResponseOnward(response, route->name, route->rest)) return;
        SysMessage(kWarn, L"Unable to locate route for response queue %s.", destination);
    } else if (const auto channel = Ref<MessageChannel>::share(response->GetSendChannel())) {
        channel->QueueSend(std::move(response));
    } else {
        RouteResponse(std::move(response));
    }
}

void RouteResponse(MessagePtr response) {
    const wstr name = response->GetResponseQueue();
    if (const auto queue = g_responseQueues->find(name)) return queue->owner().routeToWait(std::move(response));
    SysMessage(kDebug, L"Unable to locate Response queue %s for target queue %s.", name, response->GetTargetQueue());
}

bool RouteResponsePolled(MessagePtr response) {
    const wstr name = response->GetResponseQueue();
    const auto queue = g_responseQueues->find(name);
    if (!queue) {
        SysMessage(kDebug, L"Unable to locate Response queue %s for target queue %s.\n", name,
                   response->GetTargetQueue());
        return false;
    }
    queue->QueueHandler(std::move(response));
    return true;
}

void FailChannelWaits(const MessageChannel& channel) {
    // A handler with an open request has a response queue, so this reaches them all.
    for (const auto& queue : g_responseQueues->all()) queue->owner().FailChannelWaits(channel);
}

bool retargetMessageWait(const Message& request) {
    const auto queue = g_responseQueues->find(request.GetResponseQueue());
    return queue && queue->owner().retargetWait(request);
}

}  // namespace CORE
