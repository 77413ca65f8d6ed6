// A channel's life: authentication, going live, and the order of its end.
#include "messaging/channel/message_channel.h"

#include "messaging/channel/channel_log.h"
#include "messaging/channel/keep_alive.h"
#include "messaging/channel/message_receiver.h"
#include "messaging/channel/message_sender.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"

#include <utility>

namespace CORE {
namespace {

constexpr DWORD kDrainTimeoutMs = 15000;

}  // namespace

MessageChannel::MessageChannel()
    : security_{CreateChannelSecurityHook()},
      sender_{std::make_unique<MessageSender>(*this)},
      receiver_{std::make_unique<MessageReceiver>(*this)} {
    logChannel(kDebug, L"CORE::MessageChannel::MessageChannel", this, L"MessageChannel CREATED");
}

MessageChannel::~MessageChannel() {
    constexpr const wchar_t* kOperation = L"CORE::MessageChannel::~MessageChannel";
    if (RefCount() != 0) {
        logChannel(kFatal, kOperation, this, L"DELETE WITH COUNT NON-ZERO, count=%u", RefCount());
    } else if (!closing_) {
        logChannel(kFatal, kOperation, this, L"DELETE WITHOUT CLOSE");
    }
    logChannel(kDebug, kOperation, this, L"DELETED");
}

bool MessageChannel::ChannelSendCompose(const void* data, uint32_t size, uint32_t timeoutMs) {
    return ChannelSend(data, size, timeoutMs);
}

bool MessageChannel::completePooledAccept(MsgBinary& /*firstData*/) {
    return false;
}

void MessageChannel::releaseAuthSlot() {}

wstr MessageChannel::name() const {
    const coresync lock{stateLock};
    return name_;
}

void MessageChannel::setName(const wstr& name) {
    const coresync lock{stateLock};
    name_ = name;
}

Ref<MessageChannel> MessageChannel::directParent() const {
    const coresync lock{stateLock};
    return directParent_;
}

void MessageChannel::setDirectParent(MessageChannel& parent) {
    const coresync lock{stateLock};
    directParent_ = Ref<MessageChannel>::share(&parent);
}

bool MessageChannel::IsClosing() const {
    return closing_ || g_messaging->isShuttingDown();
}

bool MessageChannel::Authenticate(channelTypes type, bool isIncoming, const wchar_t* target, const wchar_t* domain,
                                  const wchar_t* user, const wchar_t* password, channelErrorTypes* error) {
    type_ = type;
    incoming = isIncoming;
    security_->errorType = channelErrorTypes::outOfResources;
    if (incoming ? security_->IncomingChannel(*this)
                 : security_->OutgoingChannel(*this, target, domain, user, password)) {
        // On the pooled reader the negotiation has only begun, and completes the channel by itself.
        return pooledReader || AuthenticationDoneOk(error);
    }

    constexpr const wchar_t* kOperation = L"CORE::MessageChannel::Authenticate";
    const wchar_t* const reason = channelErrorName(security_->errorType);
    if (incoming) {
        logChannel(kWarn, kOperation, this, L"Unable to accept connection, authentication failed, reason=%s", reason);
    } else if (target) {
        logChannel(kInfo, kOperation, this, L"Unable to connect to %s, authentication failed, reason=%s", target,
                   reason);
    } else {
        logChannel(kInfo, kOperation, this, L"Unable to connect, authentication failed, reason=%s", reason);
    }
    if (error) *error = security_->errorType;
    return false;
}

bool MessageChannel::AuthenticationDoneOk(channelErrorTypes* error) {
    const channelErrorTypes result = goLive();
    if (error && result != channelErrorTypes::noError) *error = result;
    return result == channelErrorTypes::noError;
}

channelErrorTypes MessageChannel::goLive() {
    PropertyBag capabilities;
    security_->getCapabilities(capabilities);
    sender_->applyCapabilities(capabilities);
    receiver_->protect();

    if (const channelErrorTypes error = attachToSendPool(); error != channelErrorTypes::noError) return error;
    if (isSharedMemory()) localPeer_ = true;
    authenticated_ = true;
    if (ChannelConnectedHook) ChannelConnectedHook(*this);

    if (g_messaging->isShuttingDown()) return channelErrorTypes::rmxShuttingDown;
    return pooledReader || startReader() ? channelErrorTypes::noError : channelErrorTypes::outOfResources;
}

channelErrorTypes MessageChannel::attachToSendPool() {
    // Under this lock either the closing flag is seen here, or closeSendQueue() finds the queue attached.
    const coresync lock{g_messaging->mainLock};
    if (closing_) return channelErrorTypes::authChannelDown;
    const Ref<MessageQueueShared> pool = g_messaging->ensureSendPool(1, 0);
    if (!pool) return channelErrorTypes::rmxShuttingDown;
    pool->Attach(*this);
    return channelErrorTypes::noError;
}

void MessageChannel::AbortInternal(bool graceful) {
    if (!beginClosing(graceful)) return;
    const auto self = Ref<MessageChannel>::share(this);

    endDirectChannels(graceful);
    closeSendQueue(graceful);
    sender_->publishHeld();  // messages that were sent, as far as their senders know
    ChannelClose(graceful);
    closeForwardedChannels();
    if (ChannelDeletedHook) ChannelDeletedHook(*this);
    security_->channelClosed(*this);

    const coresync lock{stateLock};
    if (routeTimeoutEvent_) SetEvent(routeTimeoutEvent_.get());
}

void MessageChannel::CloseGraceful() {
    AbortInternal(true);
    Release();
}

bool MessageChannel::beginClosing(bool graceful) {
    const coresync lock{stateLock};
    if (closing_) return false;
    closing_ = true;
    discarding_ = !graceful;
    if (startupEvent_) SetEvent(startupEvent_.get());
    if (keepAliveOwner_) keepAliveOwner_->stop();
    return true;
}

void MessageChannel::endDirectChannels(bool graceful) {
    // What is taken out under a lock is let go of after it, because it may hold the last reference to a channel.
    coresync lock{g_messaging->mainLock};
    const auto links = std::exchange(directLinks, {});
    for (const auto& [other, record] : links) other->directLinks.erase(this);

    lock.lock(stateLock);
    const auto children = std::exchange(direct.targets, {});
    const auto routes = std::exchange(direct.routes, {});
    const auto held = std::exchange(direct.pendingHeld, {});
    direct.directTokens.clear();
    const Ref<MessageChannel> parent = std::move(directParent_);
    lock.unlock();

    for (const auto& [id, child] : children) child->AbortInternal(graceful);
    if (!parent) return;

    const auto isThis = [this](const auto& entry) { return entry.second == this; };
    lock.lock(parent->stateLock);
    std::erase_if(parent->direct.targets, isThis);
    std::erase_if(parent->direct.routes, isThis);
    lock.unlock();
    logChannel(kDebug, L"CORE::MessageChannel::AbortInternal", this, L"Closed DSMC channel when peer is dead");
}

void MessageChannel::closeSendQueue(bool graceful) {
    coresync lock{g_messaging->mainLock};
    const Ref<MessageQueueShared> pool = g_messaging->sendPool.get();
    lock.unlock();
    if (!pool) return;

    if (graceful && !g_messaging->isShuttingDown()) {
        lock.lock(stateLock);
        drainedEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const HANDLE drained = drainedEvent_.get();
        lock.unlock();

        if (drained && pool->CloseQueue(*this, true)) g_messaging->WaitForObjectOrShutdown(drained, kDrainTimeoutMs);
        lock.lock();
        drainedEvent_.reset();
        lock.unlock();
    }
    discarding_ = true;
    pool->CloseQueue(*this, false);
}

void MessageChannel::QueueGracefulShutdownComplete() {
    const coresync lock{stateLock};
    if (drainedEvent_) SetEvent(drainedEvent_.get());
}

void MessageChannel::closeForwardedChannels() {
    coresync lock{g_messaging->channelListLock};
    const auto forwarded = std::exchange(forwardedChannels, {});
    lock.unlock();
    for (const auto& [id, channel] : forwarded) channel->AbortInternal(true);
}

}  // namespace CORE
