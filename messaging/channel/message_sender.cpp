#include "messaging/channel/message_sender.h"

#include "libs/common/scope_exit.h"

#include "messaging/channel/channel_log.h"
#include "messaging/channel/fast_path.h"
#include "messaging/messaging_state.h"

#include <algorithm>
#include <utility>

namespace CORE {
namespace {

constexpr size_t kRoundBytes = 0x9FB000;
constexpr size_t kTextReserve = 2048;

/// With no more than this parked, the peer always has room for one further message of any size, and for the chunk ids.
constexpr size_t kMaxParkedBytes = kMaxOpenBytes - kMaxMessageBytes - kMaxPacketSize;

SendResult sentIf(bool written) {
    return written ? SendResult::Sent : SendResult::Broken;
}

}  // namespace

void MessageSender::applyCapabilities(const PropertyBag& capabilities) {
    const int maxChunk = capabilities.getInt(L"maxDataChunkSize", -1);
    package_ = {.header = static_cast<uint32_t>(capabilities.getInt(L"cbHeader", 0)),
                .trailer = static_cast<uint32_t>(capabilities.getInt(L"cbTrailer", 0)),
                .maxChunk = maxChunk == -1 ? 0 : static_cast<uint32_t>(maxChunk)};
    if (package_.maxChunk != 0) maxChunk_ = std::min(maxChunk_, package_.maxChunk);
}

SendResult MessageSender::send(Message& message, bool wrap, uint32_t timeoutMs, MessageChannel* run) {
    const coresync lock{sendLock_};
    channel_.run_ = run;
    const ScopeExit endOfMessage{[this] { channel_.run_ = nullptr; }};
    if (message.kind == MessageKind::FastPath) {
        PacketWriter writer{channel_, !message.fastPath.unprotected, 0};
        return sentIf(SendFastPath(channel_, writer, message));
    }

    PacketWriter writer{channel_, wrap, timeoutMs};
    if (message.kind == MessageKind::KeepAliveRequest) return sentIf(writer.sendControl(ControlWord::KeepAliveRequest));
    if (message.kind == MessageKind::KeepAliveResponse) {
        return sentIf(writer.sendControl(ControlWord::KeepAliveResponse));
    }
    if (message.continuation) {
        const std::unique_ptr<Transfer> rest = unpark(message.id);
        return rest ? SendChunkContinuation(writer, *rest) : SendResult::Sent;
    }

    // The peer forgets a partial message when it is cancelled, and would take a further chunk for a protocol error.
    if (message.kind == MessageKind::Cancel) cancel(message.id);
    return sendEncoded(writer, message);
}

/// Whoever holds the send lock now writes behind the held bytes and sends them with its own, or holds them for its own
/// run, so nobody need wait for it: a writer may wait for its reader without end.
void MessageSender::publishHeld() {
    const coresync lock{sendLock_, /*tryOnly=*/true};
    if (lock.lockOwner()) channel_.ChannelPublish();
}

SendResult MessageSender::sendRaw(ByteView token, uint32_t timeoutMs) {
    McBinary data{token};
    if (!data.data) return outOfMemory();
    const coresync lock{sendLock_};
    return PacketWriter{channel_, false, timeoutMs}.SendChunk(data, data.size);
}

SendResult MessageSender::sendEncoded(PacketWriter& writer, Message& message) {
    Transfer transfer;
    const bool asText = channel_.peer().protocolMinor < minor::kBinaryForm;
    SendResult result = asText ? encodeText(message, transfer) : encodeBinary(message, transfer);
    if (result == SendResult::Sent) result = nameChunks(message, transfer);
    if (result == SendResult::Sent) result = SendData(writer, transfer);
    if (result == SendResult::Sent) ++messagesSent_;
    return result;
}

SendResult MessageSender::encodeText(Message& message, Transfer& transfer) const {
    const ByteView attachment = message.attachment ? message.attachment->bytes() : ByteView{};

    // The peer pairs a chunked attachment with its message by the id inside the text.
    if (needsChunks(attachment.size()) && message.id.empty()) message.id = MessageHandler::GenerateId();

    wstr text;
    text.reserve(kTextReserve);
    text << (attachment.empty() ? L"0" : L"1");
    if (!message.WriteText(text, PropertyBag::xmlLight)) return SendResult::TooBig;

    const ByteView encoding = byteView(text.c_str(), (text.length() + 1) * sizeof(wchar_t));
    transfer.totalBytes = encoding.size() + attachment.size();
    if (transfer.totalBytes > kMaxMessageBytes) return SendResult::TooBig;

    transfer.data = McBinary{encoding};
    transfer.attachment = McBinary{attachment};
    return transfer.data.data && transfer.attachment.data ? SendResult::Sent : outOfMemory();
}

SendResult MessageSender::encodeBinary(Message& message, Transfer& transfer) const {
    const auto layout = message.BinarySizing();
    if (!layout || layout->size() > kMaxMessageBytes) return SendResult::TooBig;

    transfer.totalBytes = layout->size();
    transfer.data = McBinary{transfer.totalBytes};
    if (!transfer.data.data) return outOfMemory();
    message.WriteBinary(transfer.data.data, *layout);
    return SendResult::Sent;
}

SendResult MessageSender::nameChunks(const Message& message, Transfer& transfer) {
    if (!needsChunks(transfer.data.size) && !needsChunks(transfer.attachment.size)) return SendResult::Sent;

    transfer.chunkId = message.id.empty() ? MessageHandler::GenerateId() : message.id;
    const wstr& id = transfer.chunkId;
    const size_t chunkPacketSize =
        kPacketWordSize + (id.length() + 1) * sizeof(wchar_t) + package_.header + maxChunk_ + package_.trailer;
    if (chunkPacketSize > kMaxPacketSize || id.find(L'\0') != wstr::npos) return SendResult::TooBig;

    const coresync lock{parkedLock_};
    return parked_.contains(id.view()) ? SendResult::IdInUse : SendResult::Sent;
}

SendResult MessageSender::outOfMemory() const {
    logChannel(kError, L"CORE::MessageChannel::SendMessageW", channel_, L"OutOfMem for send of message");
    return SendResult::Broken;
}

bool MessageSender::needsChunks(size_t bytes) const {
    return bytes > maxChunk_ && channel_.isAuthenticated() && channel_.peer().protocolMinor >= minor::kChunks;
}

SendResult MessageSender::SendData(PacketWriter& writer, Transfer& transfer) {
    if (needsChunks(transfer.data.size)) {
        const SendResult first = writer.SendChunk(transfer.data, maxChunk_, PacketFlags::FirstChunk, &transfer.chunkId);
        return first == SendResult::Sent ? SendChunkContinuation(writer, transfer) : first;
    }

    const SendResult result = writer.SendChunk(transfer.data, transfer.data.size);
    if (result != SendResult::Sent || transfer.attachment.empty()) return result;
    transfer.data = std::exchange(transfer.attachment, {});
    return SendData(writer, transfer);
}

SendResult MessageSender::SendChunkContinuation(PacketWriter& writer, Transfer& transfer) {
    for (size_t sent = maxChunk_; transfer.data.size > maxChunk_; sent += maxChunk_) {
        const SendResult result = writer.SendChunk(transfer.data, maxChunk_, PacketFlags::NextChunk, &transfer.chunkId);
        if (result != SendResult::Sent || (sent >= kRoundBytes && park(transfer))) return result;
    }

    const auto sendLast = [&] {
        return writer.SendChunk(transfer.data, transfer.data.size, PacketFlags::LastChunk, &transfer.chunkId);
    };
    const SendResult result = sendLast();
    if (result != SendResult::Sent || transfer.attachment.empty()) return result;

    // The peer now holds the message under the chunk id, so even a small attachment travels as a chunk.
    transfer.data = std::exchange(transfer.attachment, {});
    return needsChunks(transfer.data.size) ? SendData(writer, transfer) : sendLast();
}

bool MessageSender::park(Transfer& transfer) {
    auto continuation = std::make_unique<Message>();
    continuation->kind = MessageKind::Post;
    continuation->continuation = true;
    continuation->id = transfer.chunkId;
    {
        const coresync lock{parkedLock_};
        size_t bytes = transfer.totalBytes;
        for (const auto& [id, other] : parked_) bytes += other->totalBytes;
        if (bytes > kMaxParkedBytes) return false;
        parked_.emplace(continuation->id.view(), std::make_unique<Transfer>(std::move(transfer)));
    }
    if (const auto pool = g_messaging->sendPool.get()) pool->PostContinuation(channel_, std::move(continuation));
    return true;
}

std::unique_ptr<MessageSender::Transfer> MessageSender::unpark(const wstr& id) {
    const coresync lock{parkedLock_};
    const auto found = parked_.find(id.view());
    return found == parked_.end() ? nullptr : std::move(parked_.extract(found).mapped());
}

}  // namespace CORE
