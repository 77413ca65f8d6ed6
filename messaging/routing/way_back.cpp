// The way back: responses that retrace a route, and what ends a forwarded request that gets none.
#include "messaging/channel/message_channel.h"
#include "messaging/filters/filter_run.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/process_route.h"
#include "messaging/routing/route_lookup.h"
#include "messaging/routing/routing.h"

#include <relaymesh/coreip.h>

#include <utility>
#include <vector>

namespace CORE {
namespace {

/// The channel that the answered request came by. A final response ends the record; a fragment leaves it.
Ref<MessageChannel> takeOrigin(const Message& response, std::wstring_view key) {
    MessageChannel* const arrival = response.GetChannel();
    if (!arrival) return nullptr;

    const coresync lock{g_messaging->channelListLock};
    const auto entry = arrival->backtracks.find(key);
    if (entry == arrival->backtracks.end()) return nullptr;
    Ref<MessageChannel> origin = entry->second->origin;
    if (response.kind == MessageKind::Response) arrival->backtracks.erase(entry);
    return origin;
}

bool followMarker(MessagePtr& response, std::wstring_view key, const wstr& rest) {
    if (const auto chosen = Ref<MessageChannel>::share(response->GetSendChannel())) {
        chosen->QueueSend(std::move(response));
        return true;
    }

    const Ref<MessageChannel> origin = takeOrigin(*response, key);
    if (!origin) return false;
    response->queue = response->GetTargetQueue() + L"," + rest;
    response->SetSendChannel(origin.get());
    RouteMessage(std::move(response));
    return true;
}

/// A cancel from `origin` ends the requests of `id` that came by it, or all of them when `id` is null.
bool isCancelledBy(const RouteBacktrack& record, const MessageChannel& origin, const wstr* id) {
    return record.origin == &origin && (!id || record.id.view() == id->view());
}

MessagePtr cancelOf(const wstr& id, MessageChannel& onward) {
    auto cancel = std::make_unique<Message>(MessageKind::Cancel);
    cancel->id = id;
    cancel->SetSendChannel(&onward);
    return cancel;
}

}  // namespace

bool RouteResponseOnward(MessagePtr& response, const wstr& route, const wstr& rest) {
    if (route.front() == L'[') return followMarker(response, route.view().substr(1), rest);

    // The route moves from the front of the response part back to the front of the target.
    const wstr name = route.empty() ? GetComputerNameString() : route;
    wstr queue;
    if (rest.front() == L'[') queue << L'[' << name << L']';
    queue << response->GetTargetQueue() << L',' << rest;

    auto channel = Ref<MessageChannel>::share(response->GetSendChannel());
    const auto process = ProcessRoute::parse(name);
    if (process ? !channel && process->namesThisProcess() : route.empty() || coreIP::isLocalHost(name)) {
        response->queue = std::move(queue);
        RouteMessage(std::move(response));
        return true;
    }

    if (!channel) channel = process ? process->findChannel() : CreateRouteChannel(*response, name, true);
    if (!channel) return false;
    response->SetSendChannel(channel.get());
    response->queue = std::move(queue);
    RunResponseFilters(response, true);
    channel->QueueSend(std::move(response));
    return true;
}

void CancelRoutedRequests(MessageChannel& origin, const wstr* id) {
    std::vector<MessagePtr> cancels;
    std::vector<std::unique_ptr<RouteBacktrack>> ended;  // released after the lock, with their reference on the origin
    {
        const coresync lock{g_messaging->channelListLock};
        for (const Ref<MessageChannel>& onward : g_messaging->channels) {
            for (auto entry = onward->backtracks.begin(); entry != onward->backtracks.end();) {
                RouteBacktrack& record = *entry->second;
                if (!isCancelledBy(record, origin, id)) {
                    ++entry;
                    continue;
                }
                cancels.push_back(cancelOf(record.id, *onward));
                // While the origin is there, a final response that is under way still finds its way back and ends the
                // record; marked cancelled, it no longer keeps the onward channel from its idle close, which ends it
                // too. Once the origin has gone, no response can reach it, and a cancelled request that its worker
                // keeps is answered by none, so nothing else would end the record before the onward channel ends.
                if (id) {
                    record.cancelled = true;
                    ++entry;
                } else {
                    ended.push_back(std::move(entry->second));
                    entry = onward->backtracks.erase(entry);
                }
            }
        }
    }

    const Ref<MessageQueueShared> sendPool = g_messaging->sendPool.get();
    for (MessagePtr& cancel : cancels) {
        const auto onward = Ref<MessageChannel>::share(cancel->GetSendChannel());
        if (sendPool) sendPool->RemoveQueued(*onward, cancel->id, &origin);
        onward->QueueSend(std::move(cancel));
    }
}

void noteRoutedCancel(MessageChannel& onward, const Message& cancel) {
    const MessageChannel* const origin = cancel.GetChannel();
    if (!origin) return;
    const coresync lock{g_messaging->channelListLock};
    for (const auto& [key, record] : onward.backtracks) {
        if (isCancelledBy(*record, *origin, &cancel.id)) record->cancelled = true;
    }
}

void failRoutedRequests(MessageChannel& onward) {
    coresync lock{g_messaging->channelListLock};
    const auto records = std::exchange(onward.backtracks, {});
    lock.unlock();

    for (const auto& [key, record] : records) {
        Message request;
        request.queue = record->queue;
        request.id = record->id;
        request.SetChannel(record->origin.get());
        request.AnswerWith(respType::RoutingFailed);
    }
}

}  // namespace CORE
