// The list of the process's channels, and the channels that it opens on a peer's behalf.
#include "admin/system_operations.h"
#include "workers/framework.h"

namespace CORE {
namespace {

constexpr wchar_t kChannelId[] = L"channelId";

void describePeer(PropertyBag& out, const MessageChannel& channel) {
    const PeerIdentity& peer = channel.peer();
    out.add(L"RemoteProgramName", channel.name());
    if (!peer.exe.empty()) {
        out.add(L"RemoteExeName", peer.exe);
        out.addInt64(L"PeerPid", peer.pid);
        out.addInt64(L"PeerSessionId", peer.session);
    }
    if (!channel.IsLocalPeer()) out.add(L"RemoteMachine", peer.machine);
    out.add(L"UserDomain", peer.user);
    out.add(L"AuthPackageName", channel.connection.authPackageName);
}

PropertyBag describe(const MessageChannel& channel) {
    PropertyBag out;
    out.add(L"ConnectTime", channel.connection.connectTime);
    out.add(L"Type", channel.GetProtocolName());
    out.addBool(L"fIncoming", channel.incoming);
    out.addBool(L"fLocal", channel.IsLocalPeer());
    describePeer(out, channel);
    out.addBool(L"fAuthenticationDone", channel.isAuthenticated());
    out.addBool(L"fKeepAlive", channel.usesKeepAlive());
    out.addBool(L"fClientSession", channel.clientSessionEvent && channel.sessionId != -1);
    out.addBool(L"fRouting", channel.routeChannel);
    out.addBool(L"fClosing", channel.IsClosing());
    out.addInt64(L"SessionId", static_cast<uint32_t>(channel.sessionId.load()));
    out.addInt64(L"ReferenceCount", channel.RefCount());
    out.addInt64(L"MsgCountIn", channel.messagesReceived());
    out.addInt64(L"MsgCountOut", channel.messagesSent());
    return out;
}

Ref<MessageChannel> connectAsAsked(const SystemCall& call) {
    const wstr protocol = call.text(L"externalProtocol");
    const int asked = call.request.getInt(L"channelType", static_cast<int>(channelTypes::socket));
    const channelTypes type = protocol.empty() ? static_cast<channelTypes>(asked) : channelTypes::external;
    return Ref<MessageChannel>::adopt(
        Relaymesh::System()->ConnectChannel(type, nullptr, nullptr, call.text(L"server"), nullptr, protocol));
}

/// False when the caller's channel is ending: it may have closed its forwarded channels already.
bool attachForwarded(MessageChannel& caller, const wstr& id, const Ref<MessageChannel>& forwarded) {
    const coresync lock{g_messaging->channelListLock};
    if (caller.IsClosing()) return false;
    caller.forwardedChannels.emplace(id.view(), forwarded);
    return true;
}

Ref<MessageChannel> findForwarded(MessageChannel& caller, const wstr& id, bool detach) {
    const coresync lock{g_messaging->channelListLock};
    const auto entry = caller.forwardedChannels.find(id.view());
    if (entry == caller.forwardedChannels.end()) return nullptr;
    return detach ? std::move(caller.forwardedChannels.extract(entry).mapped()) : entry->second;
}

bool openForwarded(const SystemCall& call, MessageChannel& caller) {
    const wstr id = MessageHandler::GenerateId();
    const Ref<MessageChannel> forwarded = connectAsAsked(call);
    if (forwarded && attachForwarded(caller, id, forwarded)) {
        call.response.set(kChannelId, id);
        return true;
    }
    if (forwarded) forwarded->Abort();
    return call.fail(L"could not open channel");
}

bool sendForwarded(const SystemCall& call, MessageChannel& forwarded) {
    const wstr queue = call.text(L"queue");
    const wstr hint = call.text(L"hint");
    if (queue.empty() || hint.empty()) return call.fail(L"Missing Queue or/and Hint property");

    const PropertyBag body = call.messageBody();
    if (call.request.getBool(L"wait", false)) return call.relay(queue, hint, body, &forwarded);
    call.item.PostMsg(queue, hint, body, &forwarded);
    return true;
}

}  // namespace

bool operation::channels(const SystemCall& call) {
    const coresync lock{g_messaging->channelListLock};
    for (const Ref<MessageChannel>& channel : g_messaging->channels)
        call.response.addBag(L"Channel", describe(*channel), /*copy=*/false);
    call.response.addInt64(L"NumberOfChannels", std::ssize(g_messaging->channels));
    return true;
}

bool operation::channelForward(const SystemCall& call) {
    MessageChannel* caller = call.item.GetChannel();
    if (!caller) return call.fail(L"Channel forward only for remote users");
    const wstr command = call.request.get(L"channelCmd", L"Send");
    if (command.equalsi(L"open")) return openForwarded(call, *caller);

    const bool closing = command.equalsi(L"close");
    const Ref<MessageChannel> forwarded = findForwarded(*caller, call.text(kChannelId), closing);
    if (!forwarded) return call.fail(L"ChannelId does not exist");
    if (!closing) return sendForwarded(call, *forwarded);
    forwarded->AbortInternal(/*graceful=*/true);
    return true;
}

}  // namespace CORE
