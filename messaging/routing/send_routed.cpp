// The way out: a request, post or cancel whose target starts with a route.
#include "messaging/channel/message_channel.h"
#include "messaging/filters/filter_run.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/handler/response_routing.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/process_route.h"
#include "messaging/routing/route_lookup.h"
#include "messaging/routing/routing.h"

#include <relaymesh/coreip.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

namespace CORE {
namespace {

/// Only an administrator may name a process here; from another machine only when that is allowed, or for its trace.
bool mayRouteLocally(const MessageChannel& sender, const wstr& nextQueue) {
    constexpr std::wstring_view kTraceRequest = L"TraceServer,";
    if (!sender.IsLocalPeer() && !nextQueue.left(kTraceRequest.size()).equalsi(kTraceRequest) &&
        !wstr::readRegistry(productRegPath() + L"\\Node Manager\\AllowRemoteToLocalRouting", L"0").toBool()) {
        SysMessage(kWarn, L"Local routing on a remote channel");
        return false;
    }

    const wchar_t* const refusal = [&sender]() -> const wchar_t* {
        const PeerImpersonation asSender{sender.security()};
        if (!asSender) return L"Local routing cannot be impersonated";
        return coreportable::isAdmin() ? nullptr : L"Local routing for non admin user";
    }();
    if (refusal) SysMessage(kWarn, L"%s", refusal);
    return !refusal;
}

/// Cuts the first "[[key]" out of the response part, which is the one that this process put there.
void removeBacktrackMarker(Message& message) {
    const std::wstring_view field = message.queue.view();
    size_t open = field.find(L'[', field.find(L','));
    while (open != wstr::npos) {
        const size_t close = field.find(L']', open);
        if (close == wstr::npos) return;
        if (field[open + 1] == L'[') {
            message.queue.replace(open, close + 1 - open, L"");
            return;
        }
        open = field.find(L'[', close);
    }
}

/// One message at one hop.
class Hop {
public:
    Hop(MessageHandlerInt& handler, MessagePtr& message, MessageWait* wait, Backtrack* backtrack)
        : handler_{handler}, message_{message}, wait_{wait}, backtrack_{backtrack} {}

    bool follow(const wstr& route, const wstr& rest) {
        if (route.equalsi(L"local")) return arrive(withoutRoute(route));
        const wstr nextQueue = withWayBack(route, rest);
        if (const auto process = ProcessRoute::parse(route)) return toProcess(*process, nextQueue);
        return toMachine(route, nextQueue);
    }

private:
    const RouteBacktrack* record() const { return backtrack_ ? backtrack_->record.get() : nullptr; }

    wstr withoutRoute(const wstr& route) const { return message_->queue.substr(route.length() + 2); }

    /// The queue field for the next hop. A request notes this hop, and its sender unless the way there is noted
    /// already.
    wstr withWayBack(const wstr& route, const wstr& rest) const {
        if (!message_->IsRequest()) return rest;
        const wstr responseQueue = message_->GetResponseQueue();
        wstr field = rest + L",[" + route + L"]";
        if (responseQueue.front() != L'[') field << OwnRouteName(wait_ ? nullptr : message_->GetChannel());
        return field << responseQueue;
    }

    bool toMachine(const wstr& route, const wstr& nextQueue) {
        if (g_messaging->hasStartFlag(kStartSocketListener)) {
            if (route.empty()) return arrive(withoutRoute(route));
            if (coreIP::isLocalHost(route)) return arrive(nextQueue);
        }

        const Ref<MessageChannel> channel =
            CreateRouteChannel(*message_, route.empty() ? GetComputerNameString() : route, false);
        if (!channel || !wait_ || !route.empty()) return leaveBy(channel, nextQueue);

        // The process that stands for this machine answers over the same channel, and needs no way back.
        message_->queue = withoutRoute(route);
        message_->SetSendChannel(channel.get());
        handler_.SetWaitRoute(*wait_, *channel, {});
        channel->QueueSend(std::move(message_));
        return true;
    }

    bool toProcess(const ProcessRoute& process, const wstr& nextQueue) {
        const bool servesProcess =
            g_messaging->hasStartFlag(process.namesWorker() ? kStartSocketListener : kStartAnyListener);

        // The route is only what the owner claims to be, and may name another peer or this very process.
        if (const auto owner = Ref<MessageChannel>::share(message_->GetOwnerChannel())) {
            return servesProcess && leaveBy(owner, nextQueue);
        }

        const MessageChannel* const sender = message_->GetSenderChannel();
        if (sender && !mayRouteLocally(*sender, nextQueue)) return false;
        if (!process.namesWorker() && process.namesThisProcess()) return arrive(nextQueue);
        return servesProcess && leaveBy(process.findChannel(), nextQueue);
    }

    bool arrive(wstr queue) {
        message_->queue = std::move(queue);
        if (!wait_) return DeliverRoutedRequest();
        LocateRoute(handler_, std::move(message_), wait_);
        return true;
    }

    /// Whoever wrote the route, what reaches its end here is delivered only when the authorisation accepts it.
    bool DeliverRoutedRequest() {
        const bool authorized = AuthorizeMessageHook && AuthorizeMessageHook(*message_);
        message_->peerRouted = message_->peerRouted && message_->queue.front() == L'[';
        if (const auto next = splitRoute(message_->GetTargetQueue()); next && authorized) {
            return message_->CountRoute() && follow(next->name, next->rest);
        }

        if (record()) removeBacktrackMarker(*message_);
        MessagePtr message = std::move(message_);
        if (authorized) {
            RouteMessage(std::move(message));
        } else {
            message->AnswerWith(respType::NotAuthorized);
        }
        return true;
    }

    bool leaveBy(const Ref<MessageChannel>& channel, const wstr& nextQueue) {
        if (!channel) return false;
        MessagePtr message = std::move(message_);
        message->queue = nextQueue;
        message->SetSendChannel(channel.get());
        if (!RunRequestFilters(*message, record())) return true;

        if (wait_) {
            const bool routedOn = message->queue.front() == L'[';
            handler_.SetWaitRoute(*wait_, *channel,
                                  routedOn ? message->queue.left(message->queue.rfind(L']') + 1) : L"");
        } else if (record()) {
            if (!keepWayBack(*channel, *message)) return true;
        } else if (message->kind == MessageKind::Cancel) {
            noteRoutedCancel(*channel, *message);

        } else if (message->IsRequest() && !message->GetChannel()) {
            // A request of this process that was passed on: its sender must hear if this channel is lost.
            retargetMessageWait(*message);
        }
        channel->QueueSend(std::move(message));
        return true;
    }

    /// Both channels clear their records under this lock after they begin to close, so none is stored too late.
    bool keepWayBack(MessageChannel& onward, Message& request) {
        coresync lock{g_messaging->channelListLock};
        if (onward.IsClosing() || record()->origin->IsClosing()) {
            lock.unlock();
            request.queue = record()->queue;
            request.AnswerWith(respType::RoutingFailed);
            return false;
        }
        request.forwarded = true;
        onward.backtracks.insert_or_assign(std::wstring{backtrack_->key.view()}, std::move(backtrack_->record));
        return true;
    }

    MessageHandlerInt& handler_;
    MessagePtr& message_;
    MessageWait* const wait_;
    Backtrack* const backtrack_;
};

}  // namespace

bool SendRouted(MessageHandlerInt& handler, MessagePtr& message, MessageWait* wait, const wstr& route, const wstr& rest,
                Backtrack* backtrack) {
    return Hop{handler, message, wait, backtrack}.follow(route, rest);
}

bool authorizeRemainder(Message& message) {
    if (!message.peerRouted) return true;
    message.peerRouted = message.queue.front() == L'[';
    return AuthorizeMessageHook && AuthorizeMessageHook(message);
}

}  // namespace CORE
