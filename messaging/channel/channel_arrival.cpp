// What happens to a received message before the routing sees it.
#include "messaging/channel/channel_log.h"
#include "messaging/channel/keep_alive.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/message_receiver.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"

#include <relaymesh/coreportable.h>

namespace CORE {

void MessageChannel::ProcessMsg(MessagePtr message) {
    if (!authenticated_) {
        if (!authenticatesOnPooledReader() || !security_->incomingAuthMessage(*this, std::move(message))) Abort();
        return;
    }
    if (takeInternalMessage(*message)) return;

    if (routeChannel && !message->IsResponse()) {
        logChannel(kInfo, L"CORE::MessageChannel::ProcessMsg", this,
                   L"ReceiveThread, REQUEST ON ROUTE CHANNEL NOT ALLOWED");
        message->SetChannel(this);
        return message->AnswerWith(respType::NotAuthorized);
    }

    const bool fastPath = message->kind == MessageKind::FastPath;
    if (!fastPath && DirectSharedMemRequestHook && DirectSharedMemRequestHook(message, *this)) return;

    message->SetChannel(this);
    ++messagesReceived_;
    if (fastPath) {
        if (DispatchMessageFastHook) DispatchMessageFastHook(std::move(message));
    } else if (admit(*message)) {
        RouteMessage(std::move(message));
    }
}

bool MessageChannel::authenticatesOnPooledReader() const {
    return !authenticated_ && incoming && pooledReader;
}

bool MessageChannel::takeInternalMessage(const Message& message) {
    if (messagesReceived_ == 0 && takeHandshakeMessage(message)) return true;
    if (message.hint.view() != kKeepAliveStartHint) return false;
    if (incoming) UseKeepAlive(static_cast<uint32_t>(message.bag.getInt(L"Timeout", 0)));
    return true;
}

bool MessageChannel::admit(Message& message) {
    // Wherever a cancel is routed to, the peer sends no further chunk of its request over this channel.
    if (message.kind == MessageKind::Cancel) receiver_->drop(message.id);

    if (AuthorizeMessageHook && !AuthorizeMessageHook(message)) {
        message.AnswerWith(respType::NotAuthorized);
        return false;
    }
    if (message.IsResponse()) return true;

    // A post is still worth delivering, but nothing goes back over a channel that is closing.
    if (IsClosing()) {
        if (message.IsRequest() || message.kind == MessageKind::Cancel) return false;
        message.LoseArrivalChannel();
    }

    message.peerRouted = message.queue.front() == L'[';
    if (message.HasSenderClaims() && !mayVouchForOthers()) message.DropSenderClaims();
    message.ExtractRemoteInfo(peer().protocolMinor);
    return true;
}

/// A server that this process chose is believed about who sent a message, and so is a client that could do as it likes
/// here in any case.
bool MessageChannel::mayVouchForOthers() {
    if (!incoming) return !security_->direct;
    if (!mayVouch_) {
        const wstr processUser = coreportable::getUserDomainName();
        const PeerImpersonation asPeer{*security_};
        mayVouch_ =
            asPeer && (coreportable::isAdmin() ||
                       (!processUser.empty() && coreportable::getUserDomainName().view() == processUser.view()));
    }
    return *mayVouch_;
}

}  // namespace CORE
