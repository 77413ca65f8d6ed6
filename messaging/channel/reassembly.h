#pragma once

#include "libs/common/bytes.h"
#include "messaging/channel/growing_buffer.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/packet.h"

namespace CORE {

/// Makes messages of a channel's plain payloads: whole ones, chunks, and the attachments that follow their message.
///
/// A false result is a protocol error and has been logged. `complete` receives a message that has become whole; a
/// payload that does not decode is dropped. The receiver calls all of it; only drop() may come from another thread.
class Reassembly {
public:
    explicit Reassembly(MessageChannel& channel, size_t maxMessageBytes = kMaxMessageBytes,
                        size_t maxOpenBytes = kMaxOpenBytes)
        : channel_{channel}, maxMessageBytes_{maxMessageBytes}, maxOpenBytes_{maxOpenBytes} {}

    bool addWhole(ByteView payload, MessagePtr& complete);
    bool addChunk(PacketFlags flags, const std::wstring& id, ByteView payload, MessagePtr& complete);
    void drop(const wstr& id);

    /// The fragments of the fast-path message under way.
    bool addFragment(ByteView bytes);
    bool hasFragments() const { return fragments_.size() != 0; }
    MsgBinary takeFragments();

private:
    /// The bytes of a message's encoding or, once there is a `message`, of its attachment.
    struct Assembly {
        MessagePtr message;
        size_t messageBytes = 0;
        GrowingBuffer collected;

        size_t bytes() const { return messageBytes + collected.size(); }
    };
    using Assemblies = ByExactText<Assembly>;

    bool addFirstChunk(const std::wstring& id, ByteView payload);
    void finish(Assemblies::iterator entry, MessagePtr& complete);
    void erase(Assemblies::iterator entry);
    bool append(GrowingBuffer& buffer, size_t bytesSoFar, ByteView piece);
    bool refuse(const wchar_t* reason) const;

    MessageChannel& channel_;
    const size_t maxMessageBytes_;
    const size_t maxOpenBytes_;
    MessagePtr awaitingAttachment_;
    size_t awaitingBytes_ = 0;
    GrowingBuffer fragments_;

    corecritsec lock_;
    Assemblies open_;
    size_t openBytes_ = 0;  ///< All that is held for unfinished messages, their ids included.
};

}  // namespace CORE
