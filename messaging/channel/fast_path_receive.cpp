#include "libs/common/bytes.h"
#include "messaging/channel/fast_path.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/reassembly.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <array>

namespace CORE {
namespace {

constexpr uint32_t kMaxPackageHeader = 64;
constexpr uint32_t kMaxPackageTrailer = 1024;

/// The numbers at the start of a frame.
struct FastPathFrame {
    uint32_t queue;
    uint32_t value;
    uint32_t dataSize;
    uint32_t chunkSize;
    uint32_t headerSpace;

    size_t headRoom() const { return size_t{kFrameHeaderSize} + headerSpace; }
};

FastPathFrame readHeader(ByteView frame) {
    ByteReader in{frame};
    in.skip(kPacketWordSize);
    return {in.bigEndian<uint32_t>(), in.bigEndian<uint32_t>(), in.bigEndian<uint32_t>(), in.bigEndian<uint32_t>(),
            in.bigEndian<uint32_t>()};
}

bool refuse(const wchar_t* text) {
    SysMessage(kError, L"%s", text);
    return false;
}

/// The package wants header, chunk and trailer side by side, so the chunk's neighbours make way for a moment.
/// The record itself may be among them.
bool unwrapChunk(ChannelSecurity& security, ByteSpan chunk, ByteView header, ByteView trailer) {
    const ByteSpan before{chunk.data() - header.size(), header.size()};
    const ByteSpan after{chunk.data() + chunk.size(), trailer.size()};
    std::array<uint8_t, kMaxPackageHeader> keptBefore;
    std::array<uint8_t, kMaxPackageTrailer> keptAfter;
    std::ranges::copy(before, keptBefore.begin());
    std::ranges::copy(after, keptAfter.begin());
    std::memmove(before.data(), header.data(), header.size());
    std::memmove(after.data(), trailer.data(), trailer.size());

    MsgBinary wrapped{before.data(), before.size() + chunk.size() + after.size(), false};
    MsgBinary plain;
    if (!security.unwrap(wrapped, &plain)) return false;
    if (plain.size != chunk.size()) return refuse(L"RecvFastPath decrypt data size error");
    if (plain.data != chunk.data()) std::memmove(chunk.data(), plain.data, plain.size);

    std::copy_n(keptBefore.begin(), before.size(), before.begin());
    std::copy_n(keptAfter.begin(), after.size(), after.begin());
    return true;
}

bool unwrapData(ChannelSecurity& security, const FastPathFrame& frame, ByteSpan data, ByteView tail) {
    ByteReader records{tail};
    while (!data.empty()) {
        const auto headerSize = records.bigEndian<uint32_t>();
        const auto trailerSize = records.bigEndian<uint32_t>();
        if (records.failed()) return refuse(L"RecvFastPath trailer size error 1");
        const ByteView header = records.take(headerSize);
        const ByteView trailer = records.take(trailerSize);
        if (records.failed()) return refuse(L"RecvFastPath trailer size error 2");
        if (headerSize > kMaxPackageHeader || trailerSize > kMaxPackageTrailer) {
            SysMessage(kError, L"RecvFastPath save header/trailer size error sHeader=%u, sTrailer=%u", headerSize,
                       trailerSize);
            return false;
        }
        if (headerSize > frame.headRoom()) return refuse(L"RecvFastPath decrypt header size error");

        const size_t size = frame.chunkSize == 0 ? data.size() : std::min<size_t>(frame.chunkSize, data.size());
        if (!unwrapChunk(security, data.first(size), header, trailer)) return false;
        data = data.subspan(size);
    }
    return true;
}

/// `buffer` holds the head room, the data and the tail room.
MessagePtr makeMessage(const FastPathFrame& frame, MsgBinary buffer, size_t headRoom, size_t tailRoom) {
    auto message = std::make_unique<Message>(
        frame.queue, frame.value, buffer.data, static_cast<uint32_t>(buffer.size - headRoom - tailRoom),
        static_cast<uint32_t>(headRoom), static_cast<uint32_t>(tailRoom), nullptr, false);
    message->packetBuffer = std::make_unique<MsgBinary>(std::move(buffer));
    return message;
}

}  // namespace

bool RecvFastPath(MessageChannel& channel, PacketWord word, MsgBinary& frame, Reassembly& pending,
                  MessagePtr& complete) {
    if (frame.size < kFrameHeaderSize) return refuse(L"RecvFastPath base size error");
    const FastPathFrame header = readHeader(frame.bytes());
    const size_t untilTail = header.headRoom() + header.dataSize;
    if (untilTail > frame.size) return refuse(L"RecvFastPath data size error");

    const ByteSpan data = frame.bytes().subspan(header.headRoom(), header.dataSize);
    const ByteView tail = frame.bytes().subspan(untilTail);
    if (!word.isClear() && !unwrapData(channel.security(), header, data, tail)) return false;

    if (!pending.hasFragments()) {
        // The first fragment brings the head room of the whole message.
        if (word.isFragment()) return pending.addFragment(frame.bytes().first(untilTail));
        complete = makeMessage(header, std::move(frame), header.headRoom(), tail.size());
        return true;
    }

    if (!pending.addFragment(data)) return false;
    if (word.isFragment()) return true;
    MsgBinary joined = pending.takeFragments();
    const size_t headRoom = readHeader(joined.bytes()).headRoom();
    complete = makeMessage(header, std::move(joined), headRoom, 0);
    return true;
}

}  // namespace CORE
