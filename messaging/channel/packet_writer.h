#pragma once

#include "libs/common/bytes.h"
#include "messaging/channel/mc_binary.h"
#include "messaging/channel/packet.h"

#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>

#include <initializer_list>

namespace CORE {

enum class SendResult {
    Sent,
    TooBig,     ///< Nothing was written, and the channel is unharmed.
    IdInUse,    ///< Likewise: a large message with the same id is still on its way.
    SizeError,  ///< A packet could not hold its payload. The channel must be aborted.
    Broken,     ///< Likewise: the connection, the package or the memory failed.
};

/// Puts packets on a channel's connection. It lives for one send, under the channel's send lock, and aborts nothing.
class PacketWriter {
public:
    /// Bytes that the package protected in place, and what it wants around them; those are good until the next wrap.
    struct Wrapped {
        explicit Wrapped(ByteSpan plain) : payload{plain.data(), plain.size(), false} {}

        MsgBinary header;
        MsgBinary payload;
        MsgBinary trailer;
    };

    PacketWriter(MessageChannel& channel, bool protect, uint32_t timeoutMs)
        : channel_{channel}, protect_{protect}, timeoutMs_{timeoutMs} {}

    bool protects() const { return protect_; }

    bool sendControl(ControlWord control);

    /// Sends the first `count` bytes of `data` as one packet and consumes them. Only chunks have an id.
    SendResult SendChunk(McBinary& data, size_t count, PacketFlags flags = PacketFlags::Whole,
                         const wstr* chunkId = nullptr);

    bool wrap(Wrapped& packet);

    /// Writes one packet. `start` begins with four spare bytes for the word; the other pieces follow it.
    bool writePacket(PacketFlags flags, ByteSpan start, std::initializer_list<ByteView> rest = {});

private:
    bool writeInPlace(PacketFlags flags, ByteView chunkId, Wrapped& packet);
    bool writeSeparately(PacketFlags flags, ByteView chunkId, const Wrapped& packet);
    bool write(ByteView bytes);

    MessageChannel& channel_;
    const bool protect_;
    const uint32_t timeoutMs_;
};

}  // namespace CORE
