#include "security/auth_timer.h"

#include "messaging/channel/channel_log.h"

namespace CORE {

authTimer::authTimer(MessageChannel& channel) {
    channel_.exchange(Ref<MessageChannel>::share(&channel));
}

bool authTimer::TimerCallback() {
    if (const Ref<MessageChannel> channel = channel_.exchange(nullptr)) {
        logChannel(kWarn, L"authTimer::TimerCallback", *channel, L"Incoming authentication TIMEOUT");
        channel->Abort();
    }
    return false;
}

void authTimer::Stop() {
    StopTimer();
    channel_.exchange(nullptr);
}

bool authTimer::holdsChannel() const {
    return static_cast<bool>(channel_.get());
}

}  // namespace CORE
