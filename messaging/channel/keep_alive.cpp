#include "messaging/channel/keep_alive.h"

#include "libs/common/runtime/deadline.h"
#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"
#include "messaging/messaging_state.h"

#include <relaymesh/coretimer.h>
#include <relaymesh/product.h>

#include <algorithm>

namespace CORE {
namespace {

constexpr uint32_t kRequestsPerTimeout = 3;

/// A peer that asks without ever reading must not fill this process's memory with answers.
constexpr uint32_t kMaxQueuedKeepAlives = 64;

wstr nodeManagerSetting(const wchar_t* name, const wchar_t* fallback) {
    return wstr::readRegistry(productRegPath() + L"\\Node Manager\\" + name, fallback);
}

uint32_t configuredTimeoutMs() {
    return secondsToMs(nodeManagerSetting(L"KeepAliveTimeoutSeconds", L"60").toUInt());
}

}  // namespace

/// A timer that works on a channel for as long as that is open.
class ChannelTimer : public coretimer {
public:
    explicit ChannelTimer(MessageChannel& channel) : channel_{Ref<MessageChannel>::share(&channel)} {}

    void stop() {
        StopTimer();
        const coresync lock{lock_};
        channel_.reset();
    }

protected:
    Ref<MessageChannel> openChannel() {
        const coresync lock{lock_};
        return channel_ && !channel_->IsClosing() ? channel_ : nullptr;
    }

private:
    corecritsec lock_;
    Ref<MessageChannel> channel_;
};

class disconnectTimer final : public ChannelTimer {
public:
    using ChannelTimer::ChannelTimer;

    bool TimerCallback() override {
        const Ref<MessageChannel> channel = openChannel();
        if (!channel) return false;

        const DWORD now = GetTickCount();
        logChannel(kInfo, L"CORE::disconnectTimer::TimerCallback", *channel,
                   L"Aborting channel on missing keep alive %s, %d ticks since last received, %d ticks since last %s, "
                   L"now %d.",
                   channel->incoming ? L"requests" : L"responses", now - lastReceiveTick, now - lastSendTick,
                   channel->incoming ? L"response" : L"request", now);
        channel->Abort();
        return false;
    }

    std::atomic<DWORD> lastReceiveTick{};
    std::atomic<DWORD> lastSendTick{};
};

class keepAliveTimer final : public ChannelTimer {
public:
    keepAliveTimer(MessageChannel& channel, Ref<disconnectTimer> watch, bool logWords)
        : ChannelTimer{channel}, watch_{std::move(watch)}, logWords_{logWords} {}

    bool TimerCallback() override {
        const Ref<MessageChannel> channel = openChannel();
        if (!channel) return false;

        if (logWords_)
            logChannel(kTrace, L"CORE::keepAliveTimer::TimerCallback", *channel, L"Sending keep alive request");
        channel->postKeepAlive(false);
        watch_->lastSendTick = GetTickCount();
        return true;
    }

private:
    const Ref<disconnectTimer> watch_;
    const bool logWords_;
};

KeepAlive::KeepAlive(MessageChannel& channel, bool logWords)
    : logWords_{logWords},
      disconnect_{makeRef<disconnectTimer>(channel)},
      request_{channel.incoming ? nullptr : makeRef<keepAliveTimer>(channel, disconnect_, logWords)} {}

KeepAlive::~KeepAlive() = default;

void KeepAlive::start(uint32_t timeoutMs) {
    disconnect_->StartTimer(timeoutMs);
    if (request_) request_->StartTimer(std::max(timeoutMs / kRequestsPerTimeout, 1u));
}

void KeepAlive::stop() {
    disconnect_->stop();
    if (request_) request_->stop();
}

void KeepAlive::noteLifeSign() {
    disconnect_->ResetTimer();
}

void KeepAlive::noteWord(const MessageChannel& channel, bool response) {
    const DWORD now = GetTickCount();
    disconnect_->lastReceiveTick = now;
    if (response) return;

    disconnect_->lastSendTick = now;
    if (logWords_)
        logChannel(kTrace, L"CORE::MessageChannel::ChannelRecvDone", channel, L"Sending keep alive response");
}

void MessageChannel::UseKeepAlive(uint32_t timeoutMs) {
    if (!incoming) {
        if (!g_messaging->outgoingKeepAlive) return;
        if (timeoutMs == 0) timeoutMs = configuredTimeoutMs();
    }
    if (timeoutMs == 0 || !authenticated_) return;

    const bool logWords = nodeManagerSetting(L"KeepAliveLogMessages", L"false").toBool();
    {
        const coresync lock{stateLock};
        if (closing_) return;
        if (!keepAliveOwner_) keepAliveOwner_ = std::make_unique<KeepAlive>(*this, logWords);
        keepAlive_ = keepAliveOwner_.get();
        keepAliveOwner_->start(timeoutMs);
    }

    if (const auto pool = g_messaging->sendPool.get(); pool && !incoming) {
        MessagePtr start = makeInternalPost(kKeepAliveStartHint);
        start->bag.addInt(L"Timeout", static_cast<int>(timeoutMs));
        pool->Post(*this, std::move(start));  // Not QueueSend: a direct channel's goes on its own queue.
    }
    logChannel(kTrace, L"CORE::MessageChannel::UseKeepAlive", this, L"KeepAlive timeout %u secs applied to %s channel",
               timeoutMs / 1000, incoming ? L"incoming" : L"outgoing");
}

void MessageChannel::postKeepAlive(bool response) {
    const Ref<MessageQueueShared> pool = g_messaging->sendPool.get();
    if (!pool || !authenticated_ || queuedKeepAlives_ >= kMaxQueuedKeepAlives) return;
    ++queuedKeepAlives_;
    pool->PostControl(*this, response);
}

void MessageChannel::noteKeepAliveWord(bool response) {
    if (KeepAlive* const keepAlive = keepAlive_) keepAlive->noteWord(*this, response);
    if (!response) postKeepAlive(true);
}

}  // namespace CORE
