// Choosing the channel to another machine, and opening one when there is none.
#include "messaging/channel/message_channel.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/route_lookup.h"
#include "messaging/routing/routing.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

namespace CORE {
namespace {

bool leadsTo(MessageChannel& channel, const wstr& machine, const wstr& identity) {
    if (channel.routeChannel) {
        return channel.routeMachine.equalsi(machine) && channel.routeIdentity.view() == identity.view() &&
               channel.MarkRouteChannelUsed();
    }
    const wstr& peer = channel.peer().machine;
    return !channel.IsClosing() && (peer.equalsi(machine) || peer.left(peer.find(L'.')).equalsi(machine));
}

Ref<MessageChannel> findChannelTo(const wstr& machine, const wstr& identity) {
    const coresync lock{g_messaging->channelListLock};
    for (const Ref<MessageChannel>& channel : g_messaging->channels) {
        if (leadsTo(*channel, machine, identity)) return channel;
    }
    return nullptr;
}

Ref<MessageChannel> openChannelTo(const wstr& machine, const wstr& identity, ChannelSecurity* sender) {
    Ref<MessageChannel> channel = ConnectRouteHook ? ConnectRouteHook(machine, sender) : nullptr;
    if (!channel) return nullptr;
    {
        const coresync lock{g_messaging->channelListLock};
        channel->routeMachine = machine;
        channel->routeIdentity = identity;
    }
    if (!channel->SetRoutedChannelTimeout()) {
        channel->Abort();
        return nullptr;
    }
    SysMessage(kDebug, L"Outgoing route channel to machine %s created", machine);
    return channel;
}

}  // namespace

Ref<MessageChannel> CreateRouteChannel(const Message& message, const wstr& machine, bool forResponse) {
    ChannelSecurity* const sender = forResponse ? nullptr : message.GetAuthChannel();
    if (!sender && g_messaging->hasStartFlag(kStartSessionSide | kStartIsolatedPluginHost) &&
        machine.equalsi(GetComputerNameString())) {
        return g_messaging->getSessionChannel();
    }

    const wstr identity = sender ? sender->getUserDomainName() : coreportable::getUserDomainName();
    if (Ref<MessageChannel> existing = findChannelTo(machine, identity)) return existing;
    return message.kind == MessageKind::Cancel ? nullptr : openChannelTo(machine, identity, sender);
}

}  // namespace CORE
