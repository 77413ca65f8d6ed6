#include "messaging/routing/process_route.h"

#include "messaging/channel/message_channel.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/routing.h"

#include <relaymesh/coreportable.h>

namespace CORE {

std::optional<ProcessRoute> ProcessRoute::parse(const wstr& route) {
    const size_t first = route.find(L'\\');
    if (first == wstr::npos) return std::nullopt;
    const wstr rest = route.substr(first + 1);
    if (first == 0) return ProcessRoute{.exe = {}, .worker = rest};

    const size_t second = rest.find(L'\\');
    return ProcessRoute{.exe = route.left(first),
                        .worker = {},
                        .session = rest.left(second).toUInt(),
                        .pid = second == wstr::npos ? 0 : rest.substr(second + 1).toUInt()};
}

bool ProcessRoute::namesThisProcess() const {
    return !g_messaging->hasStartFlag(kStartSocketListener) && (pid == 0 || pid == GetCurrentProcessId()) &&
           exe.equalsi(GetExeBaseName()) && session == coreportable::getSessionId();
}

bool ProcessRoute::namesPeerOf(const MessageChannel& channel) const {
    const PeerIdentity& peer = channel.peer();
    return peer.session == session && (pid == 0 || peer.pid == pid) && peer.exe.view() == exe.view();
}

Ref<MessageChannel> ProcessRoute::findChannel() const {
    if (!namesWorker()) return FindLocalPeerChannel(exe, session, pid);
    return WorkerChannelHook ? WorkerChannelHook(worker) : nullptr;
}

Ref<MessageChannel> FindLocalPeerChannel(const wstr& exe, uint32_t session, uint32_t pid) {
    const ProcessRoute route{.exe = exe, .worker = {}, .session = session, .pid = pid};
    const coresync lock{g_messaging->channelListLock};
    for (const Ref<MessageChannel>& channel : g_messaging->channels) {
        if (channel->incoming && route.namesPeerOf(*channel)) return channel;
    }
    return nullptr;
}

}  // namespace CORE
