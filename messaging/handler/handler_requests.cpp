// The private part of a handler, as its requests see it: building, opening, cancelling, and closing the handler.
#include <relaymesh/ndc.h>

#include <algorithm>

#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/scope_exit.h"
#include "messaging/channel/message_channel.h"
#include "messaging/handler/handler_queue.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/route_lookup.h"

namespace CORE {
namespace {

void routeCancel(const wstr& id, MessageChannel* channel, const wstr& queue) {
    if (g_messaging->isShuttingDown()) return;
    if (channel) channel->CancelChunkedSend(id);
    auto cancel = std::make_unique<Message>(MessageKind::Cancel);
    cancel->id = id;
    cancel->queue = queue;
    cancel->SetSendChannel(channel);
    RouteMessage(std::move(cancel));
}

}  // namespace

MessageHandlerInt::MessageHandlerInt() = default;
MessageHandlerInt::~MessageHandlerInt() = default;

void MessageHandlerInt::setRequestChannel(MessageChannel* channel) {
    auto previous = Ref<MessageChannel>::share(channel);
    const coresync lock{lock_};
    std::swap(requestChannel_, previous);
}

bool MessageHandlerInt::isRefusing() const {
    return closing_ || g_messaging->isShuttingDown();
}

MessagePtr MessageHandlerInt::BuildMessage(MessageKind kind, const OutgoingMessage& outgoing) {
    auto message = std::make_unique<Message>(kind);
    message->queue = outgoing.queue;
    message->hint = outgoing.hint;
    if (!message->CopyBag(outgoing.bag)) return nullptr;
    MsgBinary* binary = outgoing.binary;
    if (binary && !binary->empty() && !message->SetAttachment(*binary, outgoing.takeBinary)) return nullptr;

    if (!outgoing.skipSenderIdentity) {
        const coresync lock{lock_};
        message->CacheAuthChannel(requestChannel_.get());
    }
    if (outgoing.channel) {
        message->SetSendChannel(outgoing.channel);
    } else if (g_messaging->hasStartFlag(kStartAnnounceWorkers) || IsLocalAutoQueue(message->queue)) {
        message->SetSendChannel(g_messaging->getSessionChannel().get());
    }
    if (outgoing.id) {
        message->id = *outgoing.id;
    } else if (message->IsRequest()) {
        message->id = MessageHandler::GenerateId();
    }
    if (message->GetSendChannel() || message->queue.front() == L'[') inheritLanguage(*message);
    message->senderName = filterName_;
    message->diagnosticContext = NDC::get(nullptr);
    return message;
}

/// The next process would otherwise answer in this one's language, not in that of the user being served.
void MessageHandlerInt::inheritLanguage(Message& message) const {
    const Message* served = owner_ ? owner_->servedRequest() : nullptr;
    if (!served) return;
    const unsigned short language = served->GetLanguageId(0);
    if (language != 0 && language != g_messaging->language && !message.bag.contains(kLanguageId)) {
        message.bag.setInt(kLanguageId, language);
    }
}

Ref<MessageWait> MessageHandlerInt::RegisterWait(MessagePtr request, const ResponseCallbacks& callbacks) {
    auto wait = makeRef<MessageWait>(*request, callbacks);
    coresync lock{lock_};
    const wstr* responseQueue = closing_ ? nullptr : ResponseQueueName(wait->synchronous);
    if (!responseQueue) {
        const respType refusal = closing_ ? respType::ShuttingDown : respType::Error;
        lock.unlock();
        InvokeFinalCallback(callbacks, wait->id, refusal, nullptr);
        return nullptr;
    }
    request->SetResponseQueue(*responseQueue);
    waits_.push_back(wait);
    lock.unlock();

    // The caller gets an exception in place of a result, and may then destroy what the callbacks use.
    ScopeExit forget{[&] {
        lock.lock();
        RemoveWait(*wait);
    }};
    LocateRoute(*this, std::move(request), wait.get());
    forget.dismiss();
    return wait;
}

const wstr* MessageHandlerInt::ResponseQueueName(bool synchronous) {
    Ref<handlerQueue>& queue = queueFor(synchronous);
    if (!queue) {
        wstr prefix = owner_ ? owner_->workerName() : wstr{};
        if (prefix.empty()) prefix = filterName_.empty() ? wstr{L"Relaymesh"} : wstr{L"Filter"} + filterName_;
        queue = g_responseQueues->RegisterResponseQueue(*this, prefix);
    }
    return queue ? &queue->name() : nullptr;
}

void MessageHandlerInt::SetWaitRoute(MessageWait& wait, MessageChannel& channel, const wstr& routePrefix) {
    const coresync lock{lock_};
    wait.channel = Ref<MessageChannel>::share(&channel);
    wait.routePrefix = routePrefix;
}

bool MessageHandlerInt::retargetWait(const Message& request) {
    auto previous = Ref<MessageChannel>::share(request.GetSendChannel());
    const coresync lock{lock_};
    MessageWait* const wait = findOpenWait(request.id);
    if (!wait || wait->cancelled) return false;
    std::swap(wait->channel, previous);
    return true;
}

MessageWait* MessageHandlerInt::findOpenWait(const wstr& id) const {
    const auto isOpen = [&](const Ref<MessageWait>& wait) { return !wait->completed && wait->id.view() == id.view(); };
    const auto found = std::ranges::find_if(waits_, isOpen);
    return found == waits_.end() ? nullptr : found->get();
}

void MessageHandlerInt::RemoveWait(const MessageWait& wait) {
    if (const auto found = std::ranges::find(waits_, &wait, &Ref<MessageWait>::get); found != waits_.end()) {
        waits_.erase(found);
    }
}

void MessageHandlerInt::SendCancel(const MessageWait& wait) {
    coresync lock{lock_};
    const Ref<MessageChannel> channel = wait.channel;
    const wstr routePrefix = wait.routePrefix;
    lock.unlock();
    routeCancel(wait.id, channel.get(), routePrefix);
}

void MessageHandlerInt::cancel(const wstr& id, const wstr& queue) {
    // A request of this id that is sent while the cancel is on its way may be removed by it, and would get no result.
    for (bool overlapped = true; overlapped && !isRefusing();) {
        cancelOpenRequests(id, queue);
        const coresync lock{lock_};
        overlapped = std::ranges::any_of(waits_, [&](const Ref<MessageWait>& wait) {
            return !wait->cancelled && !wait->completed && wait->id.view() == id.view();
        });
    }
}

void MessageHandlerInt::cancelOpenRequests(const wstr& id, const wstr& queue) {
    const auto hasId = [&](const MessageWait& wait) { return wait.id.view() == id.view(); };

    coresync lock{lock_};
    const Waits named = waitsWhere(hasId);
    for (const auto& wait : named) wait->cancelled = true;
    const Ref<MessageChannel> channel = named.empty() ? nullptr : named.front()->channel;
    const wstr address = named.empty() || named.front()->routePrefix.empty() ? queue : named.front()->routePrefix;
    const Ref<handlerQueue> queues[] = {syncQueue_, asyncQueue_};
    lock.unlock();

    // Only the answers of waits that are marked cancelled may go: those of a wait of this id that is registered just
    // now would be lost while it is still delivered the ones that follow.
    if (const auto pool = g_messaging->sendPool.get(); pool && !named.empty()) {
        for (const auto& responses : queues) {
            if (!responses) continue;
            pool->RemoveQueuedResponses(*responses, id, nullptr, false);
            if (channel) pool->RemoveQueued(*responses, id, channel.get());
        }
    }
    endWaits([&](const MessageWait& wait) { return wait.cancelled && hasId(wait); }, respType::Cancelled);
    routeCancel(id, channel.get(), address);
}

void MessageHandlerInt::Close() {
    if (LeakAtExit || mustNotWait()) return;

    coresync lock{lock_};
    closing_ = true;
    const Ref<handlerQueue> queues[] = {std::move(syncQueue_), std::move(asyncQueue_)};
    const Ref<MessageChannel> requestChannel = std::move(requestChannel_);
    const Waits abandoned = abandonWaits();
    lock.unlock();

    for (const auto& queue : queues) {
        if (queue) g_responseQueues->UnregisterResponseQueue(*queue);
    }
    for (const auto& wait : abandoned) {
        if (!wait->completed) SendCancel(*wait);
    }
}

void MessageHandlerInt::FreeWaits() {
    coresync lock{lock_};
    const Waits abandoned = abandonWaits();
    lock.unlock();
}

/// A thread that waits for one of them holds a reference of its own, and finds it abandoned.
auto MessageHandlerInt::abandonWaits() -> Waits {
    for (const auto& wait : waits_) {
        wait->abandoned = true;
        if (wait->event) SetEvent(wait->event);
    }
    return std::exchange(waits_, {});
}

}  // namespace CORE
