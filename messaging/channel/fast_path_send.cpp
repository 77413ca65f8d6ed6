#include "messaging/channel/fast_path.h"
#include "messaging/channel/mc_binary.h"
#include "messaging/channel/message_sender.h"

#include <relaymesh/log.h>

#include <algorithm>

namespace CORE {
namespace {

/// The size that a sender keeps its frames within.
constexpr int64_t kFrameBudget = 0x1FFFBE;

/// A frame in the making: the sender's data with the room around it.
struct Frame {
    uint8_t* data;
    uint32_t size;
    FrameRoom room;
};

PacketFlags frameFlags(bool protect, bool last) {
    if (protect) return last ? PacketFlags::Frame : PacketFlags::Fragment;
    return last ? PacketFlags::ClearFrame : PacketFlags::ClearFragment;
}

/// What the package added to the chunks of one frame.
struct ChunkRecords {
    Bytes bytes;
    size_t largestHeader = 0;
};

bool wrapChunks(PacketWriter& writer, ByteSpan data, uint32_t chunkSize, ChunkRecords& records) {
    while (!data.empty()) {
        const ByteSpan chunk = data.first(chunkSize == 0 ? data.size() : std::min<size_t>(chunkSize, data.size()));
        data = data.subspan(chunk.size());

        PacketWriter::Wrapped wrapped{chunk};
        if (!writer.wrap(wrapped) || wrapped.payload.size != chunk.size()) return false;
        if (wrapped.payload.data != chunk.data()) std::memmove(chunk.data(), wrapped.payload.data, chunk.size());

        const size_t start = records.bytes.size();
        records.bytes.resize(start + kChunkRecordSize + wrapped.header.size + wrapped.trailer.size);
        ByteWriter record{ByteSpan{records.bytes}.subspan(start)};
        record.bigEndian(static_cast<uint32_t>(wrapped.header.size));
        record.bigEndian(static_cast<uint32_t>(wrapped.trailer.size));
        record.put(wrapped.header.bytes());
        record.put(wrapped.trailer.bytes());
        records.largestHeader = std::max(records.largestHeader, wrapped.header.size);
    }
    return true;
}

/// Here and in the tail, room that stays unused is zeroed: it would show the peer whatever this process last kept
/// there.
void fillHead(ByteSpan head, const FastPathBlock& address, uint32_t dataSize, uint32_t chunkSize) {
    ByteWriter out{head.subspan(kPacketWordSize)};
    const auto headerSpace = static_cast<uint32_t>(head.size() - kFrameHeaderSize);
    for (const uint32_t field : {address.queueNumber, address.value, dataSize, chunkSize, headerSpace}) {
        out.bigEndian(field);
    }
    out.zeros(headerSpace);
}

bool sendFrame(PacketWriter& writer, const Message& message, const Frame& frame, uint32_t chunkSize, bool last) {
    const ByteSpan data{frame.data, frame.size};
    ChunkRecords records;
    if (writer.protects() && !wrapChunks(writer, data, chunkSize, records)) return false;

    const size_t headSize = std::max<size_t>(frame.room.head, records.largestHeader);
    if (headSize + data.size() + records.bytes.size() > kMaxPacketSize) {
        SysMessage(kError, L"ERROR IN ENCRYPT MSG TRAILER SIZE CALCULATION");
        return false;
    }

    // The peer unwraps in place, so it needs head room for a header even if the package announced none.
    const PacketFlags flags = frameFlags(writer.protects(), last);
    if (headSize > frame.room.head) {
        Bytes head(headSize);
        fillHead(head, message.fastPath, frame.size, chunkSize);
        return writer.writePacket(flags, head, {data, records.bytes});
    }

    const size_t untilTail = headSize + data.size();
    const ByteSpan whole{frame.data - headSize, untilTail + frame.room.tail};
    fillHead(whole.first(headSize), message.fastPath, frame.size, chunkSize);

    // Callers leave no room for the records of a package that adds nothing, but the peer wants them all the same.
    if (records.bytes.size() > frame.room.tail)
        return writer.writePacket(flags, whole.first(untilTail), {records.bytes});

    ByteWriter tail{whole.subspan(untilTail)};
    tail.put(records.bytes);
    tail.zeros(tail.remaining());
    return writer.writePacket(flags, whole);
}

}  // namespace

uint32_t fastPathDataWithin(int64_t frameSize, const PackageSizes& package, bool protect) {
    int64_t size = frameSize - kFrameHeaderSize;
    if (protect) {
        size -= package.header;
        const int64_t record = int64_t{package.header} + kChunkRecordSize + package.trailer;
        const int64_t chunks = package.maxChunk == 0 ? 0 : size / (package.maxChunk + record);
        size = chunks > 0 ? chunks * package.maxChunk : size - record;
    }
    return static_cast<uint32_t>(std::max<int64_t>(size, 0));
}

uint32_t fastPathDataLimit(const PackageSizes& package, bool protect) {
    return fastPathDataWithin(kFrameBudget, package, protect);
}

FrameRoom fastPathRoom(const PackageSizes& package, bool protect, uint32_t dataSize) {
    if (!protect || dataSize == 0) return {};

    const uint32_t overhead = package.header + package.trailer;
    const uint32_t chunks = package.maxChunk == 0 ? 1 : (dataSize - 1) / package.maxChunk + 1;
    return {.head = package.header + kFrameHeaderSize,
            .tail = overhead == 0 ? 0 : (overhead + kChunkRecordSize) * chunks};
}

bool SendFastPath(const MessageChannel& channel, PacketWriter& writer, Message& message) {
    if (!message.attachment || message.attachment->empty()) return true;

    const PackageSizes& package = channel.sender().packageSizes();
    const FrameRoom given{message.fastPath.headRoom, message.fastPath.tailRoom};
    ByteSpan data{message.attachment->data + given.head, message.attachment->size};

    const uint32_t limit = fastPathDataLimit(package, writer.protects());
    if (limit == 0) return false;
    const auto firstSize = static_cast<uint32_t>(std::min<size_t>(data.size(), limit));
    const FrameRoom needed = fastPathRoom(package, writer.protects(), firstSize);

    // Too much room is as unfit as too little, when the frame and its records would outgrow the packet word.
    const size_t mostRecords = kChunkRecordSize * (package.maxChunk == 0 ? 1 : firstSize / package.maxChunk + 1);
    const size_t sizeInPlace = given.head + data.size() + std::max<size_t>(given.tail, mostRecords);
    if (data.size() <= limit && given.head >= needed.head && given.tail >= needed.tail &&
        sizeInPlace <= kMaxPacketSize) {
        return sendFrame(writer, message, {data.data(), firstSize, given}, package.maxChunk, true);
    }

    McBinary copy{firstSize, needed.head, needed.tail};
    if (!copy.data) {
        SysMessage(kError, L"OutOfMem for send of fast path message");
        return false;
    }
    while (!data.empty()) {
        const auto size = static_cast<uint32_t>(std::min<size_t>(data.size(), limit));
        std::ranges::copy(data.first(size), copy.data);
        data = data.subspan(size);
        if (!sendFrame(writer, message, {copy.data, size, needed}, package.maxChunk, data.empty())) return false;
    }
    return true;
}

}  // namespace CORE
