#pragma once

#include "libs/common/bytes.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/packet.h"
#include "messaging/channel/reassembly.h"

#include <array>

namespace CORE {

/// The receiving half of a channel: reads a word, then its packet, and makes messages of the packets.
/// One thread at a time drives it. Nothing here aborts the channel; a false result tells the caller to.
class MessageReceiver {
public:
    explicit MessageReceiver(MessageChannel& channel) : channel_{channel}, reassembly_{channel} {}

    /// Where the next bytes belong: the rest of the current word or packet. Never empty.
    ByteSpan space() { return (body_.empty() ? ByteSpan{wordBytes_} : body_.bytes()).subspan(received_); }

    /// Takes `bytes` that were placed in space(). A message that they complete goes to `complete`; with `rawOut`, a
    /// packet's body goes there instead.
    bool advance(size_t bytes, MessagePtr& complete, MsgBinary* rawOut);

    /// After a failure the stream's framing is lost, and nothing more is taken from it.
    void end() { ended_ = true; }

    void protect() { protected_ = true; }
    void drop(const wstr& chunkId) { reassembly_.drop(chunkId); }

private:
    bool acceptWord();
    bool acceptBody(MsgBinary& body, MessagePtr& complete);
    bool MsgChunkReceived(MsgBinary& body, MessagePtr& complete);

    MessageChannel& channel_;
    Reassembly reassembly_;
    bool protected_ = false;
    bool ended_ = false;

    std::array<uint8_t, kPacketWordSize> wordBytes_{};
    PacketWord word_;
    MsgBinary body_;  ///< Empty while a word is being read.
    size_t received_ = 0;
};

}  // namespace CORE
