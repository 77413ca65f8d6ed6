#include "workers/channel_registry.h"

#include "libs/common/runtime/fault_guard.h"
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/handler/response_routing.h"
#include "messaging/routing/routing.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

using Announcement = MessageChannel::Announcement;

/// The owner of a channel without callbacks raises them itself, and reconnects.
void wakeOwner(const MessageChannel& channel) {
    if (channel.clientSessionEvent) {
        channel.clientSessionEvent->unlock();
    } else if (g_messaging->getSessionChannel() == &channel) {
        framework().watcherEvent.unlock();
    }
}

}  // namespace

void raiseConnectionCallback(MessageChannel& channel, bool connected) {
    // Whatever the host does, the channel must come to life or end completely.
    const wstr name = channel.name();
    const Relaymesh::ConnectionCallback callback = framework().connectionCallback;
    if (!runGuarded(
            [&] { callback(channel.type(), channel.incoming, channel.IsLocalPeer(), name, connected, &channel); })) {
        logChannel(kError, connected ? L"OnChannelConnected" : L"OnChannelDeleted", channel,
                   L"EXCEPTION in the connection callback");
    }
}

void OnChannelConnected(MessageChannel& channel) {
    {
        const coresync lock{g_messaging->channelListLock};
        if (channel.IsClosing()) return;
        g_messaging->channels.push_back(Ref<MessageChannel>::share(&channel));
    }
    if (!channel.notify) return;

    // A channel that ends while its connected callback runs leaves the other callback to this thread.
    raiseConnectionCallback(channel, true);
    if (channel.announcement.exchange(Announcement::Connected) == Announcement::Deleted)
        raiseConnectionCallback(channel, false);
}

void OnChannelDeleted(MessageChannel& channel) {
    FailChannelWaits(channel);
    workersOnChannelDelete(channel);

    if (channel.notify) {
        if (channel.announcement.exchange(Announcement::Deleted) == Announcement::Connected)
            raiseConnectionCallback(channel, false);
    } else if (!channel.routeChannel) {
        wakeOwner(channel);
    }

    failRoutedRequests(channel);
    CancelRoutedRequests(channel, nullptr);

    const coresync lock{g_messaging->channelListLock};
    std::erase(g_messaging->channels, &channel);
}

void abortAllChannels() {
    coresync lock{g_messaging->channelListLock};
    const auto channels = std::exchange(g_messaging->channels, {});
    lock.unlock();
    for (const Ref<MessageChannel>& channel : channels) channel->Abort();
}

}  // namespace CORE
