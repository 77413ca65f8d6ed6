/// A section with one half for each direction, as one of its two processes sees it.
///
/// One thread at a time sends and one receives; close() may run beside both. An operation that fails leaves the reason
/// as the last error.
#pragma once

#include <relaymesh/msg_binary.h>

#include <optional>

#include "libs/common/bytes.h"
#include "transports/shared_memory/share.h"

namespace CORE {

class shareConnection final : public coreref {
public:
    static constexpr uint32_t kHalfSize = 32768;
    static constexpr uint32_t kSectionSize = 2 * kHalfSize;
    static constexpr uint32_t kCapacity = kHalfSize - sizeof(ShareHeader);

    /// The server creates the objects of `baseName`, and so does a client with `createAlways`; existing ones are
    /// opened. Null attributes stand for the default. Throws `coreException`.
    shareConnection(const mstr& baseName, bool isServer, bool global, SECURITY_ATTRIBUTES* attributes = nullptr,
                    bool createAlways = false);

    // ---- Setting up ----

    /// Somebody else had created the section or one of the events.
    bool existed() const { return section_->existed() || own_.existed() || peer_.existed(); }

    void writeCapacity();
    void writeClientPid(uint32_t pid);

    /// Ties the connection to the life of the other process and invites its first block. Throws `coreException`.
    void meetPeer(uint32_t pid);

    /// The empty block by which the server admits the client.
    [[nodiscard]] bool sendAccepted();
    [[nodiscard]] bool awaitAccepted();

    // ---- Sending ----

    /// Adds to the block that is being written, after waiting for the half if it is the first piece.
    [[nodiscard]] bool send(ByteView piece, DWORD timeoutMs);
    void publish(uint32_t flags = 0);
    [[nodiscard]] bool sendFlush(ByteView piece, uint32_t flags, DWORD timeoutMs);

    /// What the block that is being written still takes.
    uint32_t room() const { return kCapacity - pending_; }
    /// A block is being written and not yet published.
    bool holdsBytes() const { return pending_ != 0; }
    /// The reader has shown that it takes a block piece by piece, so that a block may hold any part of the stream.
    bool peerReadsPiecewise() const { return peerMarksConsumed_; }

    // ---- Receiving ----

    /// Appends one whole block to `out`.
    [[nodiscard]] bool recv(MsgBinary& out, uint32_t& flags, DWORD timeoutMs);

    /// Fills `buffer`, from as many blocks as that takes. The rest of the last one stays for the next call.
    [[nodiscard]] bool recvEx(ByteSpan buffer, DWORD timeoutMs);

    /// For a reader that waits by itself: the block in the own half, valid until releaseBlock(). Nothing, and the
    /// connection is broken, when the header claims more than a half holds.
    std::optional<ByteView> currentBlock();
    void releaseBlock();

    // ---- The end ----

    /// Gives the peer a moment to take the last block, then releases the readers and writers of both processes.
    void close();
    bool isClosed() const { return closed_ || own_.hasFlag(kShareClosed) || peer_.hasFlag(kShareClosed); }

    share& own() { return own_; }
    share& peer() { return peer_; }

    /// In the server, the client's user as it was told at the accept.
    wstr peerSidText;

private:
    struct Block {
        ByteView bytes;
        uint32_t flags;
    };

    bool awaitSpace(DWORD timeoutMs);
    std::optional<Block> awaitBlock(DWORD timeoutMs);

    const Ref<coreshared> section_;
    share own_;
    share peer_;
    std::atomic<bool> closed_{};  ///< Unlike the bits in the headers, the peer cannot take it back.

    uint32_t pending_ = 0;            ///< The writer's: bytes in the peer half that are not published yet.
    bool peerMarksConsumed_ = false;  ///< The writer's.
    ByteView remainder_;              ///< The reader's: what recvEx() has not handed out of the current block.
};

}  // namespace CORE
