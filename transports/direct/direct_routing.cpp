#include "transports/direct/direct_routing.h"

#include <relaymesh/log.h>

#include "messaging/handler/response_routing.h"
#include "messaging/messaging_state.h"
#include "transports/direct/direct_channel.h"
#include "transports/direct/direct_protocol.h"
#include "workers/worker_registry.h"

namespace CORE::direct {
namespace {

/// Only the node manager that this process chose may have it open a section or believe an identity.
bool leadsToNodeManager(const MessageChannel& channel) {
    return channel.type() == channelTypes::sharedMemory && !channel.incoming && !channel.security().direct;
}

bool isSetUpStep(const Message& message) {
    return message.hint.view() == kCreateHint && message.GetTargetQueue().equalsi(kSystemQueue);
}

bool mayGoDirect(MessageKind kind) {
    using enum MessageKind;
    return kind == Request || kind == AsyncRequest || kind == Post || kind == FastPath;
}

/// Behind the messages that are waiting to leave. The reader must not wait for room, or the answers would stop.
void queueInTurn(MessageChannel& channel, MessagePtr message) {
    if (const auto pool = g_messaging->sendPool.get()) pool->PostWithoutWaiting(channel, std::move(message));
}

/// The answer is written at once: the node manager takes it to mean that nothing more is on its way to be held.
void serveSetUpStep(Message& step, MessageChannel& channel) {
    PropertyBag answer;
    const bool succeeded = DirectSharedMemoryCreate(step.bag, answer, channel);
    if (!step.IsRequest() || g_messaging->isShuttingDown()) return;
    step.kind = MessageKind::Response;
    step.correlationId = std::exchange(step.id, {});
    step.SetRespType(succeeded ? respType::Ok : respType::Error);
    step.bag &= answer;
    channel.SendMessageW(step, /*wrap=*/true, 0);
}

/// Makes a message that the node manager gave back what it was, and queues it for the direct channel.
void Response(MessagePtr message, MessageChannel& channel) {
    PropertyBag answer;
    if (message->bag.isBag(kReaddressing)) {
        answer.attach(message->bag, kReaddressing);
        message->bag.remove(kReaddressing);
    } else {
        answer &= message->bag;
        message->bag.attach(answer, kMessageBody);
    }
    message->kind = static_cast<MessageKind>(answer.getInt(kMessageStyle, 0));
    if (!mayGoDirect(message->kind) || message->kind == MessageKind::FastPath) return;
    message->hint = answer.get(kQueueHint, L"");
    message->id = std::exchange(message->correlationId, {});

    const wstr addressed = message->GetTargetQueue();
    const wstr target = addressed.substr(addressed.rfind(L']') + 1);
    const wstr originalName = answer.get(kOriginalName, L"");
    message->SetTargetQueue(target);

    coresync lock{channel.stateLock};
    const Ref<DirectChannel> direct = directChannelTo(channel, answer.getInt64(kTargetId, 0));
    if (!direct) {
        lock.unlock();
        SysMessage(kDebug, L"DirectSharedMem::Response when channel already closed");
        return message->AnswerWith(respType::ShuttingDown);
    }
    channel.direct.routes.insert_or_assign(std::wstring{target.view()}, direct);
    if (!originalName.empty() && originalName.view() != target.view()) channel.direct.renames.set(target, originalName);
    lock.unlock();

    message->SetSendChannel(direct.get());
    queueInTurn(channel, std::move(message));
}

/// Not for a peer's post that lost its closing channel: the other end of a direct channel would take it for this
/// process's own.
bool beginsHere(const Message& message) {
    return !message.GetSenderChannel() && !hasRouteBack(message);
}

/// A cancel is never held back, so it takes its request out of those that are.
void dropHeldRequest(const Message& cancel, MessageChannel& channel) {
    const coresync lock{channel.stateLock};
    std::erase_if(channel.direct.pendingHeld,
                  [&](const MessagePtr& held) { return held->IsRequest() && held->IsNamedBy(cancel.id, nullptr); });
}

/// Under the state lock: the direct channel that serves the message's queue, if one does.
Ref<MessageChannel> routeOf(const Message& message, const DirectChannels& known) {
    if (known.routes.empty() || !beginsHere(message)) return nullptr;
    const auto found = known.routes.find(message.GetTargetQueue().view());
    return found == known.routes.end() ? nullptr : found->second;
}

}  // namespace

Ref<MessageChannel> SendHook(MessagePtr& message, MessageChannel& channel) {
    if (!leadsToNodeManager(channel)) return Ref<MessageChannel>::share(&channel);

    MessageChannel* const named = message->GetSendChannel();
    if (!named && message->GetChannel() == &channel && isSetUpStep(*message)) {
        channel.publishHeld();  // the set-up waits for the new channel's peer
        serveSetUpStep(*message, channel);
        return nullptr;
    }
    Ref<MessageChannel> direct = Ref<MessageChannel>::share(named && named->security().direct ? named : nullptr);
    if (message->kind == MessageKind::Cancel) dropHeldRequest(*message, channel);
    if (!mayGoDirect(message->kind)) return direct ? direct : Ref<MessageChannel>::share(&channel);

    coresync lock{channel.stateLock};
    DirectChannels& known = channel.direct;
    if (!direct && known.isPending()) {
        known.pendingHeld.push_back(std::move(message));
        return nullptr;
    }
    if (!direct) direct = routeOf(*message, known);
    if (!direct) return Ref<MessageChannel>::share(&channel);
    if (const wchar_t* ownersName = known.renames.getPtr(message->GetTargetQueue()))
        message->SetTargetQueue(ownersName);
    lock.unlock();

    message->SetSendChannel(direct.get());
    // The cancel of a request that has been given up by now goes to the node manager, and would never reach it.
    const bool givenUp = message->IsRequest() && !retargetMessageWait(*message) && beginsHere(*message);
    return givenUp ? nullptr : direct;
}

bool ReceiveHook(MessagePtr& message, MessageChannel& channel) {
    if (channel.security().direct) {
        auto* const direct = dynamic_cast<DirectChannel*>(&channel);
        if (direct && direct->defer(message)) return true;
        message->SetOriginChannel(channel.directParent().get());
    }

    if (message->IsResponse()) {
        if (message->GetRespType() != respType::Readdressed) return false;
        if (!leadsToNodeManager(channel)) {
            message->ReduceTo(respType::Error);
            return false;
        }
        Response(std::move(message), channel);
        return true;
    }

    // What the node manager only relays carries the record of its first sender.
    if (leadsToNodeManager(channel) && isSetUpStep(*message) && !message->HasSenderClaims()) {
        message->SetChannel(&channel);
        queueInTurn(channel, std::move(message));
        return true;
    }
    message->bag.remove(kTargetMarker, /*all=*/true);
    return false;
}

}  // namespace CORE::direct
