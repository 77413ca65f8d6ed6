#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/ref.h>

#include <cstdint>

namespace CORE {

class disconnectTimer;
class keepAliveTimer;

/// The hint of the post by which a client tells the server its time limit.
constexpr const wchar_t* kKeepAliveStartHint = L"__KeepAliveInternalStart__";

/// The timers that watch one channel. Both sides cut the channel after a whole timeout without a received byte; the
/// side that opened it also asks for a sign of life three times per timeout.
class KeepAlive {
public:
    /// The timers hold the channel until stop().
    KeepAlive(MessageChannel& channel, bool logWords);
    ~KeepAlive();

    void start(uint32_t timeoutMs);

    /// For good. Does not wait for a running callback, which has a reference of its own.
    void stop();

    void noteLifeSign();
    void noteWord(const MessageChannel& channel, bool response);

private:
    const bool logWords_;
    const Ref<disconnectTimer> disconnect_;
    const Ref<keepAliveTimer> request_;  ///< Null on an incoming channel.
};

}  // namespace CORE
