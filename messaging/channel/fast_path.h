#pragma once

// The fast path's frame, which is a whole packet. Numbers are big-endian and 32 bits wide.
//
//     word | queue | value | data size | chunk size | header space | (header space) | data | tail
//
// Protected data is wrapped in place, chunk by chunk. For each chunk the tail holds a record: the sizes of the
// package's header and trailer, then both.

#include "messaging/channel/packet.h"

#include <relaymesh/channel_types.h>
#include <relaymesh/message.h>

#include <cstdint>

namespace CORE {

class PacketWriter;
class Reassembly;

constexpr uint32_t kFrameHeaderSize = 24;
constexpr uint32_t kChunkRecordSize = 8;

/// The room around the data of a frame.
struct FrameRoom {
    uint32_t head = kFrameHeaderSize;
    uint32_t tail = 0;
};

/// The most data that fits, with its room, into `frameSize` bytes.
uint32_t fastPathDataWithin(int64_t frameSize, const PackageSizes& package, bool protect);

/// The most data that one frame carries.
uint32_t fastPathDataLimit(const PackageSizes& package, bool protect);

/// The room that a frame with `dataSize` bytes needs.
FrameRoom fastPathRoom(const PackageSizes& package, bool protect, uint32_t dataSize);

/// Writes a message as one frame, or as fragments and a frame. False means that the channel must be aborted.
bool SendFastPath(const MessageChannel& channel, PacketWriter& writer, Message& message);

/// Takes one frame. `complete` receives the message unless more frames follow. False means that the channel must be
/// aborted.
bool RecvFastPath(MessageChannel& channel, PacketWord word, MsgBinary& frame, Reassembly& pending,
                  MessagePtr& complete);

}  // namespace CORE
