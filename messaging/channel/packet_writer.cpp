#include "messaging/channel/packet_writer.h"

#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"

#include <algorithm>
#include <array>

namespace CORE {
namespace {

/// The trailer of a chunk borrows the first bytes of the next one, which are set aside meanwhile.
constexpr size_t kMaxBorrowedTrailer = 128;

/// The header size by which a package asks for its trailer to be sent first, as a packet of its own.
constexpr size_t kSendTrailerFirst = SIZE_MAX;

}  // namespace

bool PacketWriter::sendControl(ControlWord control) {
    const uint32_t word = swapBytes(PacketWord{control}.value());
    return write(byteView(&word, sizeof word));
}

SendResult PacketWriter::SendChunk(McBinary& data, size_t count, PacketFlags flags, const wstr* chunkId) {
    const ByteView id = chunkId ? byteView(chunkId->c_str(), (chunkId->length() + 1) * sizeof(wchar_t)) : ByteView{};
    Wrapped packet{data.bytes().first(count)};
    if (protect_ && !wrap(packet)) return SendResult::Broken;

    const size_t front = kPacketWordSize + id.size() + packet.header.size;
    if (const size_t total = front + packet.payload.size + packet.trailer.size; total > kMaxPacketSize) {
        logChannel(kError, L"CORE::MessageChannel::SendChunk", channel_, L"Send size error, size = %u",
                   static_cast<uint32_t>(total));
        return SendResult::SizeError;
    }

    const size_t roomBehind = std::min(data.size - count + data.tailRoom(), kMaxBorrowedTrailer);
    const bool fitsInPlace = packet.payload.data == data.data && packet.payload.size <= count &&
                             front <= data.headRoom() && packet.trailer.size <= roomBehind;
    const bool written = fitsInPlace ? writeInPlace(flags, id, packet) : writeSeparately(flags, id, packet);
    data.consume(count);
    return written ? SendResult::Sent : SendResult::Broken;
}

bool PacketWriter::wrap(Wrapped& packet) {
    while (channel_.security().wrap(packet.payload, &packet.header, &packet.trailer)) {
        if (packet.header.size != kSendTrailerFirst) return true;
        packet.header.size = 0;
        std::array<uint8_t, kPacketWordSize> word;
        if (packet.trailer.size > kMaxPacketSize - kPacketWordSize) return false;
        if (!writePacket(PacketFlags::Whole, word, {packet.trailer.bytes()})) return false;
        packet.header.clear();
        packet.trailer.clear();
    }
    return false;
}

bool PacketWriter::writePacket(PacketFlags flags, ByteSpan start, std::initializer_list<ByteView> rest) {
    size_t size = start.size();
    for (const ByteView piece : rest) size += piece.size();
    ByteWriter{start}.bigEndian(PacketWord{flags, static_cast<uint32_t>(size)}.value());

    if (channel_.isSharedMemory()) {
        if (!channel_.ChannelSendCompose(start.data(), kPacketWordSize, timeoutMs_)) return false;
        start = start.subspan(kPacketWordSize);
    }
    return write(start) && std::ranges::all_of(rest, [this](ByteView piece) { return write(piece); });
}

bool PacketWriter::writeInPlace(PacketFlags flags, ByteView chunkId, Wrapped& packet) {
    uint8_t* const begin = packet.payload.data - packet.header.size - chunkId.size() - kPacketWordSize;
    const ByteSpan behind{packet.payload.data + packet.payload.size, packet.trailer.size};

    ByteWriter front{ByteSpan{begin + kPacketWordSize, packet.payload.data}};
    front.put(chunkId);
    front.put(packet.header.bytes());

    std::array<uint8_t, kMaxBorrowedTrailer> borrowed;
    std::ranges::copy(behind, borrowed.begin());
    std::ranges::copy(packet.trailer.bytes(), behind.begin());
    const bool written = writePacket(flags, {begin, behind.data() + behind.size()});
    std::copy_n(borrowed.begin(), behind.size(), behind.begin());
    return written;
}

bool PacketWriter::writeSeparately(PacketFlags flags, ByteView chunkId, const Wrapped& packet) {
    Bytes front(kPacketWordSize + chunkId.size() + packet.header.size);
    ByteWriter out{ByteSpan{front}.subspan(kPacketWordSize)};
    out.put(chunkId);
    out.put(packet.header.bytes());
    return writePacket(flags, front, {packet.payload.bytes(), packet.trailer.bytes()});
}

bool PacketWriter::write(ByteView bytes) {
    return bytes.empty() || channel_.ChannelSend(bytes.data(), static_cast<uint32_t>(bytes.size()), timeoutMs_);
}

}  // namespace CORE
