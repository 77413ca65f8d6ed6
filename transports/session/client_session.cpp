#include "transports/session/client_session.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/corethread.h>
#include <relaymesh/log.h>

#include "libs/common/runtime/fault_guard.h"
#include "security/tls/tls_packages.h"
#include "transports/tcp/socket_channel.h"
#include "workers/announcements.h"
#include "workers/channel_registry.h"
#include "workers/framework.h"
#include "workers/program_names.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr unsigned long kNoSession = SessionClientChannel::kNoSession;

constexpr DWORD kPauseAfterLossMs = 2000;
constexpr unsigned kEarlyRetries = 4;
constexpr DWORD kEarlyRetryMs = 15000;
constexpr DWORD kLateRetryMs = 30000;

}  // namespace

void ClientSession::start() {
    // A client may connect without ever having called Start or Ready.
    framework().ensureAuthPackages();
    addTlsPackages();
    try {
        watchEvent_ =
            makeRef<coreevent>(nullptr, nullptr, /*initialState=*/FALSE, /*global=*/false, /*manualReset=*/TRUE);
    } catch (const coreException&) {
        SysMessage(kError, L"Relaymesh: Cannot create NodeManagerWatcher local event");
        return;
    }
    if (!startThread("NodeManagerWatcher",
                     [self = Ref<ClientSession>::share(this)] { self->RemoteNodeManagerWatcher(); })) {
        SysMessage(kError, L"Relaymesh: Cannot create NodeManagerWatcher thread");
    }
}

void ClientSession::abortChannel() {
    coresync lock{lock_};
    const Ref<MessageChannel> channel = channel_;
    lock.unlock();
    if (channel) channel->Abort();
}

wstr ClientSession::ticket() const {
    const coresync lock{lock_};
    return ticket_;
}

void ClientSession::disown() {
    const coresync lock{lock_};
    owner_ = nullptr;
    if (watchEvent_) watchEvent_->unlock();
}

void ClientSession::RemoteNodeManagerWatcher() {
    unsigned failures = 0;
    for (bool first = true, quiet = false; mayConnect(); first = false) {
        bool authFailed = false;
        const Ref<MessageChannel> channel = connect(quiet, authFailed);
        const Binding binding = channel ? bind(*channel) : Binding::Failed;
        quiet = binding == Binding::Failed;
        if (binding != Binding::Failed) {
            serve(*channel, binding);
            closeChannel();
            waitUnlessOver(kPauseAfterLossMs);
            continue;
        }

        closeChannel();
        if (first) notify(/*connected=*/false, nullptr, kNoSession);
        if (authFailed && !isOver()) {
            SysMessage(kWarn, L"Remote socket channel ticket authentication failure");
            return;
        }
        waitUnlessOver(++failures <= kEarlyRetries ? kEarlyRetryMs : kLateRetryMs);
    }
}

bool ClientSession::mayConnect() {
    const coresync lock{lock_};
    if (isOver()) return false;
    watchEvent_->Reset();
    if (!ticket_.empty()) return true;
    SysMessage(kWarn, L"Remote socket channel failed, no ticket available");
    return false;
}

Ref<MessageChannel> ClientSession::connect(bool quiet, bool& authFailed) {
    const wstr current = ticket();
    const ConnectRequest request{.type = channelTypes::socket,
                                 .user = noneIfEmpty(destination_.user),
                                 .credential = noneIfEmpty(destination_.credential),
                                 .machine = noneIfEmpty(destination_.host),
                                 .domain = noneIfEmpty(destination_.domain),
                                 .ticket = current,
                                 .secondTicket = noneIfEmpty(destination_.ticketExtra),
                                 .packages = noneIfEmpty(destination_.packages),
                                 .port = destination_.port,
                                 .notify = false,
                                 .quiet = quiet};
    Ref<MessageChannel> channel = SocketChannel::Connect(request, nullptr, &authFailed, watchEvent_.get());
    const coresync lock{lock_};
    channel_ = channel;
    return channel;
}

ClientSession::Binding ClientSession::bind(MessageChannel& channel) {
    PropertyBag request;
    PropertyBag answer;
    request.add(L"ticket", exchangeTicket({}));
    request.add(L"acceptPendingTicket", L"true");
    if (!askForSession(channel, request, answer)) return Binding::Failed;
    if (channel.name().empty()) channel.setName(wstr{kNodeManagerProgram.data(), kNodeManagerProgram.size()});

    const bool pending = answer.getBool(L"pending", false);
    bool granted = true;
    if (pending) {
        ReRegisterWorkers(channel, /*remote=*/true);
        const wstr newTicket = answer.get(L"newTicket", L"");
        exchangeTicket(newTicket);
        if (!newTicket.empty()) request.set(L"ticket", newTicket);
        notify(/*connected=*/true, &channel, kNoSession);
        raiseConnectionCallback(channel, /*connected=*/true);
        request.add(L"wait", L"true");
        granted = askForSession(channel, request, answer);
    }

    const int sessionId = answer.getInt(L"SessionId", -1);
    if (granted && sessionId != -1) {
        exchangeTicket(answer.get(L"newTicket", L""));
        channel.sessionId = sessionId;
        return pending ? Binding::EstablishedAfterPending : Binding::Established;
    }
    if (pending) {
        notify(/*connected=*/false, &channel, sessionId);
        raiseConnectionCallback(channel, /*connected=*/false);
    }
    return Binding::Failed;
}

/// The answer may take as long as a user needs to log on, so the owner's going ends the wait too.
bool ClientSession::askForSession(MessageChannel& channel, const PropertyBag& request, PropertyBag& answer) {
    answer.clear();
    return Relaymesh::System()->SendMsg(kSystemQueue, L"CreateRemoteSessionChannel", request, answer, nullptr, nullptr,
                                        &channel, INFINITE, watchEvent_->getEvent()) == respType::Ok;
}

void ClientSession::serve(MessageChannel& channel, Binding binding) {
    const unsigned long sessionId = channel.sessionId;
    const bool announced = binding == Binding::EstablishedAfterPending;
    if (!announced) ReRegisterWorkers(channel, /*remote=*/true);
    SysMessage(kDebug, L"Connection to Remote Node Manager established for session %u", sessionId);
    notify(/*connected=*/true, &channel, sessionId);
    if (!announced) raiseConnectionCallback(channel, /*connected=*/true);

    waitUnlessOver(INFINITE, &channel);
    if (!g_messaging->isShuttingDown()) {
        SysMessage(kDebug, L"Connection to Remote Node Manager lost for session %u", sessionId);
    }
    notify(/*connected=*/false, &channel, sessionId);
    raiseConnectionCallback(channel, /*connected=*/false);
}

void ClientSession::closeChannel() {
    coresync lock{lock_};
    const Ref<MessageChannel> channel = std::move(channel_);
    lock.unlock();
    if (channel) channel->AbortInternal(/*graceful=*/true);
}

/// Waits for `ms`, or for the end of `channel`. The event alone proves nothing: an earlier channel may have set it.
void ClientSession::waitUnlessOver(DWORD ms, const MessageChannel* channel) {
    const Deadline deadline{ms};
    do {
        watchEvent_->Reset();
        if (isOver() || (channel && channel->IsClosing())) return;
    } while (g_messaging->WaitForObjectOrShutdown(watchEvent_->getEvent(), deadline.remaining()) == WAIT_OBJECT_0);
}

bool ClientSession::isOver() const {
    const coresync lock{lock_};
    return !owner_ || g_messaging->isShuttingDown();
}

void ClientSession::notify(bool connected, MessageChannel* channel, unsigned long sessionId) {
    const coresync lock{lock_};
    if (owner_ && !runGuarded([&] { owner_->notifEx(channelTypes::socket, connected, channel, sessionId); })) {
        SysMessage(kError, L"SessionClientChannel: EXCEPTION in notifEx");
    }
}

wstr ClientSession::exchangeTicket(wstr next) {
    const coresync lock{lock_};
    return std::exchange(ticket_, std::move(next));
}

}  // namespace CORE
