// A message's way from QueueSend through the send pool to the sender, and what becomes of one that cannot be sent.
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/message_sender.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

bool endsChannel(SendResult result) {
    return result == SendResult::SizeError || result == SendResult::Broken;
}

respType answerTo(SendResult failure) {
    switch (failure) {
        case SendResult::TooBig:
        case SendResult::SizeError: return respType::SizeTooBig;
        case SendResult::IdInUse: return respType::Error;
        default: return respType::ShuttingDown;
    }
}

bool isKeepAlive(const Message& message) {
    return message.kind == MessageKind::KeepAliveRequest || message.kind == MessageKind::KeepAliveResponse;
}

}  // namespace

void MessageChannel::QueueSend(MessagePtr message) {
    const Ref<MessageQueueShared> pool = g_messaging->sendPool.get();
    if (IsClosing() || !authenticated_ || !pool) return message->AnswerWith(respType::ShuttingDown);

    // Without a release callback the caller wants its buffer back when the call returns.
    if (message->kind == MessageKind::FastPath && !message->releaseCallback) return sendOrAnswer(*message);

    addRemoteInfo(*message);
    const Ref<MessageChannel> parent = security_->direct ? directParent() : nullptr;
    if (parent) message->SetSendChannel(this);
    pool->Post(parent ? *parent : *this, std::move(message));
}

void MessageChannel::addRemoteInfo(Message& message) {
    const MessageChannel* const from = message.GetSenderChannel();
    if (!from || message.kind == MessageKind::FastPath || message.IsResponse() || message.remoteInfo ||
        peer().protocolMinor < minor::kRemoteInfo) {
        return;
    }
    const PeerIdentity& sender = from->peer();
    message.SetSendChannel(this);
    message.SetRemoteInfo(sender.protocolMinor < minor::kIdentityInNegotiation ? sender.exe : sender.exePath,
                          sender.user, sender.machine, sender.session, sender.pid, sender.secureParams);
}

void MessageChannel::QueueHandler(MessagePtr message) {
    if (const auto pool = g_messaging->sendPool.get()) ++pool->channelSendCount;
    if (isKeepAlive(*message)) --queuedKeepAlives_;
    if (discarding_ || g_messaging->isShuttingDown()) return;

    const bool mayGoDirect = DirectSharedMemCreateHook && !message->continuation && !isKeepAlive(*message);
    const Ref<MessageChannel> target =
        mayGoDirect ? DirectSharedMemCreateHook(message, *this) : Ref<MessageChannel>::share(this);
    if (!target) return;
    publishHeldExcept(target.get());
    // A keep-alive word is to overtake what waits, so nothing that follows it may hold it back.
    target->sendOrAnswer(*message, isKeepAlive(*message) ? nullptr : this);
}

void MessageChannel::QueueIdle() {
    publishHeld();
}

/// Only the channel that the run sends on may keep bytes for what follows: the run's next message may go elsewhere, and
/// its wait there would keep them.
void MessageChannel::publishHeldExcept(const MessageChannel* next) {
    if (holding_ && holding_.get() != next) publishHeld();
}

void MessageChannel::publishHeld() {
    if (const Ref<MessageChannel> channel = std::move(holding_)) channel->sender_->publishHeld();
}

bool MessageChannel::sendsFollow() const {
    return run_ && run_->moreFollow();
}

void MessageChannel::holdUntilIdle() {
    if (run_ && run_->holding_.get() != this) run_->holding_ = Ref<MessageChannel>::share(this);
}

void MessageChannel::sendOrAnswer(Message& message, MessageChannel* run) {
    SendResult result = sender_->send(message, true, 0, run);
    if (result == SendResult::Sent) return;
    if (run) run->publishHeld();  // what follows may wait

    if (!endsChannel(result)) {
        logChannel(kWarn, L"CORE::MessageChannel::QueueHandler", this, L"Message with hint %.100s cannot be sent: %s",
                   message.hint, MessageHandler::respTypeName(answerTo(result)));
    }
    if (message.IsResponse() && result == SendResult::TooBig) {
        // A lost fragment ends the request too: what followed it would pass for a whole answer.
        message.ReduceTo(respType::SizeTooBig);
        message.kind = MessageKind::Response;
        result = sender_->send(message, true, 0);
    }

    // The answer goes first, or the abort would answer in its place.
    message.AnswerWith(answerTo(result));
    if (endsChannel(result)) Abort();
}

bool MessageChannel::SendMessageW(Message& message, bool wrap, uint32_t timeoutMs, respType* error) {
    const SendResult result = sender_->send(message, wrap, timeoutMs);
    if (error && result != SendResult::Sent) *error = answerTo(result);
    if (endsChannel(result)) Abort();
    return result == SendResult::Sent;
}

bool MessageChannel::SendRawPacket(MsgBinary& data, uint32_t timeoutMs) {
    const SendResult result = sender_->sendRaw(data.bytes(), timeoutMs);
    data.clear();
    if (endsChannel(result)) Abort();
    return result == SendResult::Sent;
}

void MessageChannel::CancelChunkedSend(const wstr& id) {
    sender_->cancel(id);
}

uint32_t MessageChannel::messagesSent() const {
    return sender_->messagesSent();
}

MessagePtr MessageChannel::makeInternalPost(const wchar_t* hint) {
    auto post = std::make_unique<Message>(MessageKind::Post);
    post->hint = hint;
    return post;
}

}  // namespace CORE
