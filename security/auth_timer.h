#pragma once

#include <relaymesh/coretimer.h>

#include "libs/common/runtime/guarded_ref.h"
#include "messaging/channel/message_channel.h"

namespace CORE {

/// Aborts a channel whose client falls silent while it authenticates on the pooled reader. The timer holds the channel
/// until it strikes or is stopped, whichever comes first.
class authTimer final : public coretimer {
public:
    explicit authTimer(MessageChannel& channel);

    bool TimerCallback() override;
    void Stop();

    [[nodiscard]] bool holdsChannel() const;

private:
    GuardedRef<MessageChannel> channel_;
};

}  // namespace CORE
