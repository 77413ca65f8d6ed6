// The three readers of a channel (the negotiation, its own thread, a pooled reader) and their one way in.
#include "libs/common/runtime/deadline.h"
#include "messaging/channel/channel_log.h"
#include "messaging/channel/keep_alive.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/message_receiver.h"
#include "messaging/hooks.h"

#include <relaymesh/corethread.h>
#include <relaymesh/product.h>

#include <algorithm>
#include <optional>

namespace CORE {
namespace {

struct ReaderSettings {
    bool readers;
    bool authentication;
};

ReaderSettings loadReaderSettings() {
    const auto flag = [](const wchar_t* name, const wchar_t* fallback) {
        return wstr::readRegistryPolicyOverride(productRegPath() + name, fallback).toBool();
    };
    const bool readers = flag(L"\\Node Manager\\optimizeReaderThreads", L"true");
    return {readers, readers && flag(L"\\Node Manager\\optimizeAuthThreads", L"false")};
}

/// A time limit on a whole packet or message, so that a peer that sends a byte now and then cannot stretch it. Zero,
/// which a channel takes for no limit, stays so.
class ReceiveLimit {
public:
    explicit ReceiveLimit(uint32_t timeoutMs) : unlimited_{timeoutMs == 0}, deadline_{timeoutMs} {}

    /// The time-out for the next read; nothing once the limit has run out.
    [[nodiscard]] std::optional<uint32_t> next() const {
        if (unlimited_) return 0;
        const DWORD left = deadline_.remaining();
        return left != 0 ? std::optional<uint32_t>{left} : std::nullopt;
    }

private:
    const bool unlimited_;
    const Deadline deadline_;
};

}  // namespace

class MessageRecvThread final : public corerunnable {
public:
    explicit MessageRecvThread(MessageChannel& channel)
        : corerunnable{"MessageChannel ReceiveThread", nullptr, nullptr, THREAD_PRIORITY_HIGHEST},
          channel_{Ref<MessageChannel>::share(&channel)} {}

    void run() override {
        while (channel_->readOnce(0, nullptr, nullptr)) {
        }
    }

private:
    const Ref<MessageChannel> channel_;
};

bool MessageChannel::UseOptimizedReader(bool authentication) {
    if (!SharedMemReaderHook) return false;
    static const ReaderSettings settings = loadReaderSettings();
    return authentication ? settings.authentication : settings.readers;
}

bool MessageChannel::startReader() {
    if (isSharedMemory() && UseOptimizedReader(false)) {
        pooledReader = SharedMemReaderHook(*this, nullptr);
        if (pooledReader) return true;
    }
    if (makeRef<MessageRecvThread>(*this)->start()) return true;
    logChannel(kInfo, L"CORE::MessageChannel::AuthenticationDoneOk", this,
               L"Cannot start MessageChannel receive thread");
    return false;
}

bool MessageChannel::RecvRawPacket(MsgBinary& out, uint32_t timeoutMs) {
    out.clear();
    const ReceiveLimit limit{timeoutMs};
    while (out.empty()) {
        const std::optional<uint32_t> left = limit.next();
        if (!left || !readOnce(*left, nullptr, &out)) return false;
    }
    return true;
}

MessagePtr MessageChannel::RecvMessage(bool protect, uint32_t timeoutMs) {
    if (protect) protectReceivedPackets();
    const ReceiveLimit limit{timeoutMs};
    MessagePtr message;
    for (std::optional<uint32_t> left; !message && (left = limit.next()) && readOnce(*left, &message, nullptr);) {
    }
    return message;
}

void MessageChannel::protectReceivedPackets() {
    receiver_->protect();
}

bool MessageChannel::readOnce(uint32_t timeoutMs, MessagePtr* messageOut, MsgBinary* rawOut) {
    const ByteSpan space = receiver_->space();
    return ChannelRecvDone(ChannelRecv(space.data(), static_cast<uint32_t>(space.size()), timeoutMs), messageOut,
                           rawOut);
}

bool MessageChannel::FeedReceiveBuffer(const uint8_t* data, uint32_t size, uint32_t* left) {
    ByteView block{data, size};
    for (ByteSpan space = receiver_->space(); block.size() > space.size(); space = receiver_->space()) {
        std::ranges::copy(block.first(space.size()), space.begin());
        block = block.subspan(space.size());
        if (!ChannelRecvDone(static_cast<uint32_t>(space.size()))) return false;
    }
    std::ranges::copy(block, receiver_->space().begin());
    *left = static_cast<uint32_t>(block.size());
    return true;
}

bool MessageChannel::FeedSetupData(MsgBinary& block) {
    return security_->incomingAuthPacket(*this, block);
}

bool MessageChannel::ChannelRecvDone(uint32_t bytes, MessagePtr* messageOut, MsgBinary* rawOut) {
    constexpr const wchar_t* kOperation = L"CORE::MessageChannel::ChannelRecvDone";
    if (KeepAlive* const keepAlive = keepAlive_) keepAlive->noteLifeSign();

    // A pooled reader serves other channels too, and a thread that died would leave this one open and deaf.
    try {
        MessagePtr message;
        if (bytes != 0 && receiver_->advance(bytes, message, rawOut)) {
            if (message && messageOut) {
                *messageOut = std::move(message);
            } else if (message) {
                ProcessMsg(std::move(message));
            }
            return true;
        }
    } catch (const coreException& e) {
        logChannel(kError, kOperation, this, L"EXCEPTION processing incoming data, closing down, error %s", wstr{e});
    } catch (...) {
        logChannel(kError, kOperation, this, L"EXCEPTION processing incoming data, closing down");
    }
    receiver_->end();
    Abort();
    return false;
}

void MessageChannel::CancelChunkedMessage(const wstr& id) {
    CancelChunkedSend(id);
    receiver_->drop(id);
}

}  // namespace CORE
