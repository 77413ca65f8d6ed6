#pragma once

#include "messaging/hooks.h"
#include "tests/messaging/channel/channel_fixture.h"

namespace support {

/// While it lives, a route channel to any machine but "nowhere" leads to a scripted server.
class FarMachines {
public:
    FarMachines() { current_ = this; }

    /// The next one that the routing opened.
    ScriptedLink& opened() { return *opened_.take(); }
    bool noneOpened() { return opened_.empty(); }

private:
    static CORE::Ref<CORE::MessageChannel> connect(const CORE::wstr& machine, CORE::ChannelSecurity* /*identity*/) {
        if (machine == L"nowhere") return nullptr;
        ScriptedLink& link = current_->links_.emplace_back();
        link.channel->routeChannel = true;
        link.channel->notify = false;
        if (!link.connect()) return nullptr;
        current_->opened_.put(&link);
        return link.channel;
    }

    static inline constinit FarMachines* current_ = nullptr;
    std::deque<ScriptedLink> links_;
    Inbox<ScriptedLink*> opened_;
    ScopedHook<decltype(CORE::ConnectRouteHook)> hook_{CORE::ConnectRouteHook, connect};
};

/// Answers as the last hop of a route does: the first route of the way back moves to the front of the target.
inline void respondRouted(ScriptedPeer& peer, wire::Message request, std::vector<wire::Item> items = {},
                          wire::Kind kind = wire::kResponse) {
    const size_t open = request.queue.find(L',') + 1;
    const size_t length = request.queue.find(L']', open) + 1 - open;
    const std::wstring route = request.queue.substr(open, length);
    request.queue = route + request.queue.erase(open, length);
    peer.respond(request, 0, std::move(items), kind);
}

}  // namespace support
