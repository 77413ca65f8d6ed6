#pragma once

// The framing of a channel's byte stream. A packet is a big-endian word and a body:
//
//     word | chunk id (chunks only) | package header | payload | package trailer
//
// The word holds the packet's whole size in its low 21 bits and the complement of its flags above them.
// The words 0 to 4 are control words and have no body.

#include <cstddef>
#include <cstdint>

namespace CORE {

constexpr uint32_t kPacketWordSize = 4;
constexpr uint32_t kMaxPacketSize = 0x1FFFFF;

/// A larger payload travels in chunks. The package may ask for less.
constexpr uint32_t kMaxChunkSize = 0x1FF000;

/// What a receiver is willing to reassemble on one channel.
constexpr size_t kMaxMessageBytes = size_t{1} << 30;
constexpr size_t kMaxOpenBytes = size_t{2} << 30;
constexpr size_t kMaxOpenChunkIds = 4096;

enum class ControlWord : uint32_t { KeepAliveRequest = 0, KeepAliveResponse = 1, SessionAborted = 2 };

/// Every value that the flags of a packet may have.
enum class PacketFlags : uint32_t {
    Whole = 0,
    FirstChunk = 0x200000,
    NextChunk = 0x400000,
    LastChunk = 0x800000,
    Frame = 0x1000000,
    Fragment = 0x1400000,
    ClearFrame = 0x3000000,
    ClearFragment = 0x3400000,
};

class PacketWord {
public:
    constexpr explicit PacketWord(uint32_t value = 0) : value_{value} {}
    constexpr explicit PacketWord(ControlWord control) : value_{static_cast<uint32_t>(control)} {}
    constexpr PacketWord(PacketFlags flags, uint32_t size)
        : value_{(~static_cast<uint32_t>(flags) & ~kMaxPacketSize) | size} {}

    constexpr uint32_t value() const { return value_; }
    constexpr uint32_t size() const { return value_ & kMaxPacketSize; }
    constexpr PacketFlags flags() const { return static_cast<PacketFlags>(~value_ & ~kMaxPacketSize); }

    constexpr bool is(ControlWord control) const { return value_ == static_cast<uint32_t>(control); }

    /// The word announces a body of a known kind.
    constexpr bool startsPacket() const {
        return size() > kPacketWordSize && (flags() == PacketFlags::Whole || isChunk() || isFastPath());
    }

    constexpr bool isChunk() const {
        return flags() == PacketFlags::FirstChunk || flags() == PacketFlags::NextChunk ||
               flags() == PacketFlags::LastChunk;
    }
    constexpr bool isFastPath() const { return flags() == PacketFlags::Frame || isFragment() || isClear(); }
    constexpr bool isFragment() const {
        return flags() == PacketFlags::Fragment || flags() == PacketFlags::ClearFragment;
    }
    constexpr bool isClear() const {
        return flags() == PacketFlags::ClearFrame || flags() == PacketFlags::ClearFragment;
    }

private:
    uint32_t value_;
};

/// What the channel's package adds to a payload, and the most that it protects at once (0: any amount).
struct PackageSizes {
    uint32_t header = 0;
    uint32_t trailer = 0;
    uint32_t maxChunk = 0;
};

}  // namespace CORE
