// The server's negotiation on the pooled shared-memory reader: no thread waits, and each packet moves it one step.
#include "security/auth_channel.h"
#include "security/negotiation.h"

namespace CORE {

using enum IncomingAuthState;

namespace {

constexpr wchar_t kOperation[] = L"_rmxIncomingAuthMsg";

}  // namespace

bool AuthChannelInt::beginPooled(MessageChannel& channel, MsgBinary& setupData) {
    if (!channel.completePooledAccept(setupData)) {
        owner_.incomingAuthState = Finished;
        endPooled(channel);
        return false;
    }
    owner_.incomingAuthState = Negotiating;
    const auto timer = makeRef<authTimer>(channel);
    timer_.exchange(timer);
    if (timeoutMs_ != 0) timer->StartTimer(timeoutMs_);
    // A channel that ended meanwhile found no timer to stop.
    if (pooledEnded_) timer->Stop();
    return true;
}

bool AuthChannelInt::_rmxIncomingAuthMsg(MessageChannel& channel, MsgBinary* packet, const Message* token) {
    const Ref<authTimer> timer = timer_.get();
    if (!timer || !timer->holdsChannel()) return false;

    const NegotiationStep step{kOperation, channel};
    try {
        if (advancePooled(channel, packet, token, *timer)) return true;
    } catch (const coreException& e) {
        // The reader's thread serves other channels too.
        step.fail(channelErrorTypes::outOfResources, kInfo, L"%s", wstr{e});
    }

    endPooled(channel);
    if (!channel.IsClosing()) {
        step.log(kWarn, L"Unable to accept connection, authentication failed, reason=%s",
                 channelErrorName(owner_.errorType));
    }
    owner_.incomingAuthState = Finished;
    channel.Abort();
    return false;
}

bool AuthChannelInt::advancePooled(MessageChannel& channel, MsgBinary* packet, const Message* token, authTimer& timer) {
    IncomingAuthState& state = owner_.incomingAuthState;
    if (state == Final && token) {
        timer.Stop();
        if (!IncomingFinal(channel, *token) || !channel.AuthenticationDoneOk(&owner_.errorType)) return false;
        state = Finished;
        endPooled(channel);
        return true;
    }

    timer.ResetTimer();
    if (state == Negotiating && token) {
        if (!incomingChannel_step2(channel, *token)) return false;
    } else if (state == PackageTokens && packet) {
        if (!runPackageStep(channel, packet)) return false;
    } else {
        NegotiationStep{kOperation, channel}.log(kError, L"Incoming AuthMsg BAD STATE");
        return false;
    }
    timer.ResetTimer();

    // A package may be done before any token of its own, as NONE is.
    state = packageDone_ ? Final : PackageTokens;
    if (packageDone_) channel.protectReceivedPackets();
    return true;
}

void AuthChannelInt::endPooled(MessageChannel& channel) {
    if (pooledEnded_.exchange(true)) return;
    if (const Ref<authTimer> timer = timer_.get()) timer->Stop();
    channel.releaseAuthSlot();
}

}  // namespace CORE
