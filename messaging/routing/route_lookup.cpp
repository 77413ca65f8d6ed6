#include "messaging/routing/route_lookup.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

#include "messaging/channel/message_channel.h"
#include "messaging/filters/filter_run.h"
#include "messaging/filters/test_data.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/local_auto_queues.h"
#include "messaging/routing/routing.h"

namespace CORE {
namespace {

void sendByChannel(MessagePtr message) {
    // Whoever the routes lead to must find the way back to this process.
    if (message->IsRequest() && message->queue.front() == L'[') {
        message->SetResponseQueue(OwnRouteName() + message->GetResponseQueue());
    }
    const auto channel = Ref<MessageChannel>::share(message->GetSendChannel());
    if (RunRequestFilters(*message)) channel->QueueSend(std::move(message));
}

}  // namespace

std::optional<Route> splitRoute(const wstr& queue) {
    if (queue.front() != L'[') return std::nullopt;
    const size_t end = queue.find(L']');
    if (end == wstr::npos) return std::nullopt;
    return Route{queue.substr(1, end - 1), queue.substr(end + 1)};
}

void LocateRoute(MessageHandlerInt& handler, MessagePtr message, MessageWait* wait) {
    if (message->GetSendChannel()) return sendByChannel(std::move(message));

    for (wstr target = message->GetTargetQueue();; target = message->GetTargetQueue()) {
        if (const auto route = splitRoute(target)) {
            if (message->CountRoute() && SendRouted(handler, message, wait, route->name, route->rest)) return;
            SysMessage(kInfo, L"Unable to locate route for queue %s with hint %s.", target, message->hint);
            return message->AnswerWith(respType::RoutingFailed);
        }
        // Test data belongs to this thread; the filters of a queued message run on another.
        if (answerFromTestData(*message)) return;
        if (!DispatchToWorkerHook) {
            SysMessage(kDebug, L"Unable to locate queue %s with hint %s.", target, message->hint);
            return message->AnswerWith(respType::NoQueueHandler);
        }
        if (DispatchToWorkerHook(message, target)) return;
    }
}

wstr OwnRouteName(const MessageChannel* channel) {
    wstr name;
    if (g_messaging->hasStartFlag(kStartSocketListener)) {
        name << L'[' << GetComputerNameString() << L']';
    } else if (!channel) {
        name << L'[' << GetExeBaseName() << L'\\' << coreportable::getSessionId() << L']';
    }
    if (channel && !channel->peer().exe.empty()) {
        const PeerIdentity& peer = channel->peer();
        name << L'[' << peer.exe << L'\\' << peer.session << L'\\' << peer.pid << L']';
    }
    return name;
}

wstr GetComputerNameString() {
    return wstr::getComputerName();
}

bool IsLocalAutoQueue(const wchar_t* name) {
    return g_localAutoQueues->contains(name);
}

wstr MessageHandler::AddRouting(const wchar_t* queue, const wchar_t* machine) {
    return wstr{L"["} + machine + L']' + queue;
}

wstr MessageHandler::AddLocalRouting(const wchar_t* queue, const wchar_t* exe, unsigned long session) {
    return wstr{L"["} + exe + wstr{session} + queue;
}

wstr MessageHandler::AddLocalRouting(const wchar_t* queue, KnownLocalRoutes route, unsigned long session) {
    switch (route) {
        case SessionManagerRoute: return AddLocalRouting(queue, L"QVSS\\", session);
        case ShellRoute: return AddLocalRouting(queue, L"Explorer\\", session);
    }
    return wstr{session} + queue;
}

void MessageHandler::AddLocalAutoQueueRouting(const wchar_t* queue, bool add) {
    if (add) {
        g_localAutoQueues->add(queue);
    } else {
        g_localAutoQueues->remove(queue);
    }
}

}  // namespace CORE
