// A route channel closes itself when a whole round has passed without a use.
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/messaging_state.h"

#include <relaymesh/corethread.h>

#include <utility>

namespace CORE {
namespace {

constexpr DWORD kIdleRoundMs = 60000;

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
    DWORD result = WAIT_TIMEOUT;
    do {
        lock.unlock();
        result = g_messaging->WaitForObjectOrShutdown(ended, kIdleRoundMs);
        lock.lock();
    } while (result == WAIT_TIMEOUT && std::exchange(routeUsed_, false));

    // Without the event the channel is unfit for use, so the routing opens another while this one drains.
    routeTimeoutEvent_.reset();
    lock.unlock();
    AbortInternal(true);
}

}  // namespace CORE
