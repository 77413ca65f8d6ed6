#include "messaging/channel/message_receiver.h"

#include "messaging/channel/channel_log.h"
#include "messaging/channel/fast_path.h"

#include <algorithm>

namespace CORE {
namespace {

constexpr const wchar_t* kRecvDone = L"CORE::MessageChannel::ChannelRecvDone";

/// Empty when the id is, or has no terminator.
std::wstring readChunkId(ByteReader& in) {
    std::wstring id;
    while (const auto character = in.littleEndian<wchar_t>()) id.push_back(character);
    return in.failed() ? std::wstring{} : id;
}

}  // namespace

bool MessageReceiver::advance(size_t bytes, MessagePtr& complete, MsgBinary* rawOut) {
    if (ended_) return false;
    if (bytes > space().size()) {
        logChannel(kFatal, kRecvDone, channel_,
                   body_.empty() ? L"Buffer overrun on read packet size" : L"Buffer overrun on read packet");
        return false;
    }
    received_ += bytes;
    if (!space().empty()) return true;

    received_ = 0;
    if (body_.empty()) return acceptWord();

    MsgBinary body = std::move(body_);
    if (!rawOut) return acceptBody(body, complete);
    rawOut->take(body);
    return true;
}

bool MessageReceiver::acceptWord() {
    word_ = PacketWord{ByteReader{wordBytes_}.bigEndian<uint32_t>()};
    if (word_.is(ControlWord::KeepAliveRequest) || word_.is(ControlWord::KeepAliveResponse)) {
        channel_.noteKeepAliveWord(word_.is(ControlWord::KeepAliveResponse));
        return true;
    }
    if (word_.is(ControlWord::SessionAborted)) {
        logChannel(kInfo, kRecvDone, channel_, L"Session aborted by the remote end");
        return false;
    }
    if (!word_.startsPacket()) {
        logChannel(kError, kRecvDone, channel_, L"Invalid message size received, closing down");
        return false;
    }
    if (word_.flags() != PacketFlags::Whole && !channel_.isAuthenticated()) {
        logChannel(kError, kRecvDone, channel_, L"Chunk or fast path packet before authentication, closing down");
        return false;
    }

    // A fast-path frame counts its word as its own first field.
    const uint32_t size = word_.isFastPath() ? word_.size() : word_.size() - kPacketWordSize;
    if (!body_.resize(size)) {
        logChannel(kError, kRecvDone, channel_,
                   L"Out of memory processing incoming message data, closing down, packetSize=%u", size);
        return false;
    }
    if (word_.isFastPath()) {
        std::ranges::copy(wordBytes_, body_.data);
        received_ = kPacketWordSize;
    }
    return true;
}

bool MessageReceiver::acceptBody(MsgBinary& body, MessagePtr& complete) {
    if (word_.isFastPath()) return RecvFastPath(channel_, word_, body, reassembly_, complete);

    ChannelSecurity& security = channel_.security();
    if (channel_.authenticatesOnPooledReader() && security.incomingAuthState == IncomingAuthState::PackageTokens) {
        return security.incomingAuthPacket(channel_, body);
    }

    if (MsgChunkReceived(body, complete)) return true;
    logChannel(kFatal, kRecvDone, channel_, L"Invalid message received");
    return false;
}

bool MessageReceiver::MsgChunkReceived(MsgBinary& body, MessagePtr& complete) {
    ByteReader in{body.bytes()};
    const std::wstring chunkId = word_.isChunk() ? readChunkId(in) : std::wstring{};
    if (word_.isChunk() && chunkId.empty()) {
        logChannel(kError, L"CORE::MessageChannel::MsgChunkReceived", channel_,
                   L"Invalid chunk message id format received, closing down");
        return false;
    }

    ByteView payload = in.takeRest();
    MsgBinary wrapped{payload.data(), payload.size(), false};
    MsgBinary plain;
    if (protected_) {
        if (!channel_.security().unwrap(wrapped, &plain)) return false;
        if (plain.empty()) return true;  // The packet was meant for the package itself.
        payload = plain.bytes();
    }
    return word_.isChunk() ? reassembly_.addChunk(word_.flags(), chunkId, payload, complete)
                           : reassembly_.addWhole(payload, complete);
}

}  // namespace CORE
