#pragma once

#include "messaging/channel/mc_binary.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/packet_writer.h"

#include <atomic>
#include <memory>

namespace CORE {

/// The sending half of a channel: encodes messages and cuts them into packets.
///
/// A very large message goes out in rounds. Between them its rest is parked here and a continuation message waits at
/// the back of the channel's queue, so that other messages get their turn. Nothing here aborts the channel, because
/// that must not happen under the send lock.
class MessageSender {
public:
    explicit MessageSender(MessageChannel& channel) : channel_{channel} {}

    /// Takes the package's sizes. Called before the channel is live.
    void applyCapabilities(const PropertyBag& capabilities);
    const PackageSizes& packageSizes() const { return package_; }

    /// `run`: the send pool's sub-queue whose run sends this message, if any.
    SendResult send(Message& message, bool wrap, uint32_t timeoutMs, MessageChannel* run = nullptr);
    SendResult sendRaw(ByteView token, uint32_t timeoutMs);

    /// Publishes what the transport held back for the messages that followed, unless another writer is at work, who
    /// then takes that on.
    void publishHeld();

    /// Drops the parked rest of a message. Does not wait for a send in progress.
    void cancel(const wstr& id) { unpark(id); }

    uint32_t messagesSent() const { return messagesSent_; }

private:
    /// What is still to be sent of one message.
    struct Transfer {
        wstr chunkId;
        McBinary data;
        McBinary attachment;  ///< The text form sends it after the message.
        size_t totalBytes = 0;
    };

    SendResult sendEncoded(PacketWriter& writer, Message& message);
    SendResult encodeText(Message& message, Transfer& transfer) const;
    SendResult encodeBinary(Message& message, Transfer& transfer) const;
    SendResult nameChunks(const Message& message, Transfer& transfer);
    SendResult outOfMemory() const;
    bool needsChunks(size_t bytes) const;

    SendResult SendData(PacketWriter& writer, Transfer& transfer);
    SendResult SendChunkContinuation(PacketWriter& writer, Transfer& transfer);

    bool park(Transfer& transfer);
    std::unique_ptr<Transfer> unpark(const wstr& id);

    MessageChannel& channel_;
    PackageSizes package_;
    uint32_t maxChunk_ = kMaxChunkSize;
    std::atomic<uint32_t> messagesSent_{};

    corecritsec sendLock_;  ///< Held while the packets of one message, or of one round, are written.
    corecritsec parkedLock_;
    ByExactText<std::unique_ptr<Transfer>> parked_;
};

}  // namespace CORE
