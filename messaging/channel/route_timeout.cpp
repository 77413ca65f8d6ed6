// A route channel closes itself when a whole round has passed without a use and without a forwarded request open on it.
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/messaging_state.h"

#include <relaymesh/corethread.h>

#include <algorithm>
#include <utility>

namespace CORE {
namespace {

constexpr DWORD kIdleRoundMs = 60000;

/// A request forwarded this way may be kept open at its end for longer than any round, and its answers need the
/// channel. A cancelled one may be kept without ever being answered, so only the idle close would end its record.
bool holdsOpenRequest(const ByExactText<std::unique_ptr<RouteBacktrack>>& backtracks) {
    return std::ranges::any_of(backtracks, [](const auto& entry) { return !entry.second->cancelled; });
}

}  // namespace

bool MessageChannel::SetRoutedChannelTimeout() {
    constexpr const wchar_t* kOperation = L"CORE::MessageChannel::SetRoutedChannelTimeout";
    const coresync lock{stateLock};
    routeTimeoutEvent_.reset(CreateEventW(nullptr, TRUE, closing_, nullptr));
    if (!routeTimeoutEvent_) {
        logChannel(kError, kOperation, this, L"Cannot create route timeout event");
        return false;
    }
    if (!startThread("RouteTimeoutThread", [self = Ref<MessageChannel>::share(this)] { self->RouteTimeoutThread(); })) {
        logChannel(kError, kOperation, this, L"Cannot create route timeout thread");
        return false;
    }
    return true;
}

bool MessageChannel::MarkRouteChannelUsed() {
    const coresync lock{stateLock};
    if (!routeTimeoutEvent_ || IsClosing()) return false;
    routeUsed_ = true;
    return true;
}

void MessageChannel::RouteTimeoutThread() {
    coresync lock{stateLock};
    const HANDLE ended = routeTimeoutEvent_.get();
    lock.unlock();

    // True when the round passed without a use and no request forwarded this way is open. The routing marks a channel
    // used, and stores and cancels its records, while it holds the list, so with both locks neither slips in between
    // this decision and the loss of the event.
    const auto endsIdle = [this] {
        const coresync list{g_messaging->channelListLock};
        const coresync state{stateLock};
        if (std::exchange(routeUsed_, false) || holdsOpenRequest(backtracks)) return false;
        routeTimeoutEvent_.reset();
        return true;
    };
    while (g_messaging->WaitForObjectOrShutdown(ended, kIdleRoundMs) == WAIT_TIMEOUT && !endsIdle()) {
    }

    // Without the event the channel is unfit for use, so the routing opens another while this one drains.
    lock.lock();
    routeTimeoutEvent_.reset();
    lock.unlock();
    AbortInternal(true);
}

}  // namespace CORE
