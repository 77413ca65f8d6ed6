// How a client that is too old to say so in the negotiation tells the server which process it is, and how the server of
// a socket makes sure that the client runs on the same machine: only there can it open and set the server's event.
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/messaging_state.h"

#include <relaymesh/coreosver.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/coresecurity.h>

namespace CORE {
namespace {

constexpr const wchar_t* kStartupHint = L"__LocalInternalStartup__";
constexpr const wchar_t* kChallengeHint = L"__LocalInternalChallenge__";
constexpr const wchar_t* kProcessMsg = L"CORE::MessageChannel::ProcessMsg";
constexpr DWORD kHandshakeTimeoutMs = 15000;

}  // namespace

UniqueHandle MessageChannel::GetChallengeEvent(const MessageChannel* channel, const wstr& challengeId, bool create,
                                               bool logFailure) {
    const wstr name = coreosver::globalName((wstr{L"QVM_MESSAGECHANNEL_"} + challengeId).c_str());
    UniqueHandle event{create ? CreateEventW(coreSystemLocal{}.attr(), TRUE, FALSE, name)
                              : OpenEventW(EVENT_MODIFY_STATE, FALSE, name)};
    if (!event && logFailure) {
        logChannel(kError, L"CORE::MessageChannel::GetChallengeEvent", channel,
                   L"MessageChannel: Unable to open event for local client challenge");
    }
    return event;
}

void MessageChannel::SendLocalStartup(bool noWait) {
    if (peer().protocolMinor >= minor::kIdentityInNegotiation) return;

    MessagePtr startup = makeInternalPost(kStartupHint);
    startup->bag.add(L"exe", GetExeBaseName());
    startup->bag.addInt(L"pid", static_cast<int>(GetCurrentProcessId()));
    startup->bag.addInt(L"session", static_cast<int>(coreportable::getSessionId()));
    startup->bag.addInt(L"progFlags", static_cast<int>(g_messaging->startFlags));
    if (noWait) return QueueSend(std::move(startup));

    coresync lock{stateLock};
    if (closing_) return;
    startupEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const HANDLE challenged = startupEvent_.get();
    lock.unlock();

    QueueSend(std::move(startup));
    if (challenged) g_messaging->WaitForObjectOrShutdown(challenged, kHandshakeTimeoutMs);
    lock.lock();
    startupEvent_.reset();
}

bool MessageChannel::takeHandshakeMessage(const Message& message) {
    if (message.hint.view() == kStartupHint && message.queue.empty()) {
        onLocalStartup(message.bag);
    } else if (message.hint.view() == kChallengeHint) {
        onLocalChallenge(message.queue);
    } else {
        return false;
    }
    return true;
}

void MessageChannel::onLocalStartup(const PropertyBag& identity) {
    if (peer().protocolMinor >= minor::kIdentityInNegotiation) {
        return logChannel(kWarn, kProcessMsg, this, L"__LocalInternalStartup__ message received for invalid version");
    }
    if (!VerifyLocalConnection()) return;
    localPeer_ = true;

    try {
        const wstr exe = identity.get(L"exe");
        const uint32_t pid = identity.get(L"pid").toUInt();
        const uint32_t session = identity.get(L"session").toUInt();
        const uint32_t progFlags = identity.get(L"progFlags").toUInt();
        if (pid == 0) return;

        // The channel is listed by now, and the routing reads these while it walks the list.
        coresync lock{g_messaging->channelListLock};
        security_->peer.exe = exe;
        security_->peer.pid = pid;
        security_->peer.session = session;
        security_->peer.progFlags = progFlags;
        lock.unlock();
        logChannel(kDebug, kProcessMsg, this, L"Local incoming channel peer exename=%s, pid=%u, session=%u", exe, pid,
                   session);
    } catch (const coreException&) {  // NOLINT(bugprone-empty-catch): an item is missing; the peer stays nameless
    }
}

void MessageChannel::onLocalChallenge(const wstr& challengeId) {
    if (const UniqueHandle event = GetChallengeEvent(this, challengeId, false, true)) SetEvent(event.get());
    const coresync lock{stateLock};
    if (startupEvent_) SetEvent(startupEvent_.get());
}

bool MessageChannel::VerifyLocalConnection() {
    if (isSharedMemory()) return true;

    MessagePtr challenge = makeInternalPost(kChallengeHint);
    challenge->queue = MessageHandler::GenerateId();
    const UniqueHandle answered = GetChallengeEvent(this, challenge->queue, true, true);
    if (!answered) return false;
    QueueSend(std::move(challenge));

    const DWORD result = g_messaging->WaitForObjectOrShutdown(answered.get(), kHandshakeTimeoutMs);
    if (result == WAIT_TIMEOUT && !IsClosing()) {
        logChannel(kError, L"CORE::MessageChannel::VerifyLocalConnection", this,
                   L"VerifyLocalConnection: Timeout waiting for local client challenge response");
    }
    return result == WAIT_OBJECT_0;
}

}  // namespace CORE
