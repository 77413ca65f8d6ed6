// The binary form of a message: a header, the bag's index, the attachment, the bag's binary values, and the string area
// with the message's four texts and then the bag's. Numbers are big-endian, text is little-endian UTF-16.
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include <array>
#include <limits>

#include "libs/common/bytes.h"

namespace CORE {
namespace {

// Two 16-bit fields, four 16-bit text lengths and four 32-bit sizes: 4 + 8 + 16 = 28 bytes. A new
// field in `MessageWireHeader` must change this too, since every offset is counted from it.
constexpr size_t kHeaderSize = 28;
constexpr uint16_t kAttachmentFollows = 1;
constexpr uint16_t kAttachmentInline = 2;
// The header has 16 bits for each text length, so a longer text would be cut by the cast in
// `WriteBinary`.
constexpr size_t kMaxTextLength = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kMaxAreaSize = std::numeric_limits<uint32_t>::max();

/// In their order on the wire.
constexpr std::array kTexts{&Message::queue, &Message::hint, &Message::id, &Message::correlationId};

// `read` and `write` must name the fields in the same order, because nothing on the wire labels
// them.
struct MessageWireHeader {
    uint16_t flags = 0;
    uint16_t kind = 0;
    std::array<uint16_t, kTexts.size()> textLengths{};
    uint32_t entries = 0;
    uint32_t stringAreaSize = 0;
    uint32_t attachmentSize = 0;
    uint32_t bagDataSize = 0;

    static MessageWireHeader read(ByteReader& in) {
        MessageWireHeader header;
        header.flags = in.bigEndian<uint16_t>();
        header.kind = in.bigEndian<uint16_t>();
        for (uint16_t& length : header.textLengths) length = in.bigEndian<uint16_t>();
        header.entries = in.bigEndian<uint32_t>();
        header.stringAreaSize = in.bigEndian<uint32_t>();
        header.attachmentSize = in.bigEndian<uint32_t>();
        header.bagDataSize = in.bigEndian<uint32_t>();
        // Without the inline flag no attachment bytes lie in the payload, so a size given all the
        // same must not move the offsets behind it.
        if (!header.hasInlineAttachment()) header.attachmentSize = 0;
        return header;
    }

    void write(ByteWriter& out) const {
        out.bigEndian(flags);
        out.bigEndian(kind);
        for (const uint16_t length : textLengths) out.bigEndian(length);
        out.bigEndian(entries);
        out.bigEndian(stringAreaSize);
        out.bigEndian(attachmentSize);
        out.bigEndian(bagDataSize);
    }

    bool hasInlineAttachment() const { return (flags & kAttachmentInline) != 0; }
    // Widened before the multiplication, so that a huge entry count from the wire cannot wrap
    // round to a small size.
    uint64_t indexSize() const { return uint64_t{entries} * sizeof(propSizeEntry); }
    uint64_t stringAreaOffset() const { return kHeaderSize + indexSize() + attachmentSize + bagDataSize; }
};

std::nullopt_t refuseToWrite(const wchar_t* reason) {
    SysMessage(kError, L"Message does not fit the binary form: %s", reason);
    return std::nullopt;
}

/// The string area may lie at an odd address, so its characters are copied as bytes.
wstr readText(ByteReader& in, size_t length) {
    const ByteView bytes = in.take(length * sizeof(wchar_t));
    wstr text;
    if (bytes.empty()) return text;
    text.setSize(length);
    std::memcpy(text.data(), bytes.data(), bytes.size());
    return text;
}

}  // namespace

// Must run right before `WriteBinary`, with no change to the message in between: the layout fixes
// every area of the buffer. An empty result means that the message cannot be sent in this form,
// and the reason is logged.
std::optional<BinaryLayout> Message::BinarySizing() {
    unsigned long entries = 0;
    unsigned long bagChars = 0;
    unsigned long bagData = 0;
    try {
        // Puts the tags into the bag before it is measured, so that the sizes count them too.
        StoreFilterTags();
        entries = bag.flattenSizing(bagChars, bagData);
    } catch (const coreException& e) {
        return refuseToWrite(e.message());
    }

    uint64_t chars = bagChars;
    for (const auto text : kTexts) {
        if ((this->*text).length() > kMaxTextLength) return refuseToWrite(L"a field is too long");
        chars += (this->*text).length();
    }
    // With no entries, a 10-byte attachment and 7 bytes of bag data, the string area starts at 28
    // + 0 + 10 + 7 = 45.
    const uint64_t offset =
        kHeaderSize + uint64_t{entries} * sizeof(propSizeEntry) + (attachment ? attachment->size : 0) + bagData;
    // Limits the whole message, not just the string area, so the casts below lose nothing.
    if (offset + chars * sizeof(wchar_t) > kMaxAreaSize) return refuseToWrite(L"it is too large");
    return BinaryLayout{entries, static_cast<uint32_t>(offset), static_cast<uint32_t>(chars)};
}

// The buffer must hold `layout.size()` bytes. The message gives up its attachment here, so it
// cannot be written a second time from the same layout.
void Message::WriteBinary(uint8_t* buffer, const BinaryLayout& layout) {
    MessageWireHeader header;
    header.kind = static_cast<uint16_t>(kind);
    for (size_t i = 0; i < kTexts.size(); ++i)
        header.textLengths[i] = static_cast<uint16_t>((this->*kTexts[i]).length());
    header.entries = layout.entries;
    header.stringAreaSize = layout.chars * sizeof(wchar_t);
    if (HasAttachment()) {
        header.flags = kAttachmentInline;
        header.attachmentSize = static_cast<uint32_t>(attachment->size);
    }
    // `bagDataSize` is still 0 here, so `header.stringAreaOffset()` is the end of the attachment.
    // In the example of `BinarySizing` that is 45 - 38 = 7.
    header.bagDataSize = static_cast<uint32_t>(layout.stringAreaOffset - header.stringAreaOffset());

    ByteWriter out{{buffer, layout.size()}};
    header.write(out);
    // The index and the bag's data are only set aside here. `flatten` fills them at the end,
    // together with the bag's text.
    const ByteSpan index = out.reserve(header.indexSize());
    if (HasAttachment()) {
        out.put(attachment->bytes());
        // Freed as soon as it is copied, so a large attachment is not held twice while the bag is
        // written.
        attachment.reset();
    }
    const ByteSpan bagData = out.reserve(header.bagDataSize);
    for (const auto text : kTexts) out.put(byteView((this->*text).c_str(), (this->*text).length() * sizeof(wchar_t)));
    const ByteSpan bagText = out.reserve(out.remaining());
    bag.flatten(reinterpret_cast<propSizeEntry*>(index.data()), bagData.data(),
                reinterpret_cast<wchar_t*>(bagText.data()));
}

// Checks the sizes alone and builds nothing. Whether the four texts fit into the string area is
// left to `ParseBinary`.
std::optional<BinaryLayout> Message::ValidateBinary(ByteView payload) {
    ByteReader in{payload};
    const auto header = MessageWireHeader::read(in);
    if (in.failed()) {
        SysMessage(kError, L"Message invalid, size less than base structure");
        return std::nullopt;
    }
    // The sum must match exactly, so neither missing nor surplus bytes pass. The limit keeps the
    // casts below lossless, and an odd string area would end in half a character.
    if (header.stringAreaOffset() + header.stringAreaSize != payload.size() || payload.size() > kMaxAreaSize ||
        header.stringAreaSize % sizeof(wchar_t) != 0) {
        SysMessage(kError, L"Message invalid, sizes does not add up");
        return std::nullopt;
    }
    // The last value tells that the attachment comes apart from this payload. If both flags are
    // set, inline wins.
    return BinaryLayout{header.entries, static_cast<uint32_t>(header.stringAreaOffset()),
                        static_cast<uint32_t>(header.stringAreaSize / sizeof(wchar_t)),
                        (header.flags & kAttachmentFollows) != 0 && !header.hasInlineAttachment()};
}

// On false the message may be partly filled and should be dropped. The kind is set first because
// `ExtractFilterTags` treats responses differently.
bool Message::ParseBinary(ByteView payload) {
    ByteReader in{payload};
    const auto header = MessageWireHeader::read(in);
    if (!setKindFromWire(header.kind)) return false;

    const ByteView index = in.take(header.indexSize());
    const ByteView attached = in.take(header.attachmentSize);
    const ByteView bagData = in.take(header.bagDataSize);
    for (size_t i = 0; i < kTexts.size(); ++i) this->*kTexts[i] = readText(in, header.textLengths[i]);
    // One check covers all the reads above, the header's included, before anything is made from
    // the views.
    if (in.failed()) {
        SysMessage(kError, L"Message invalid, strings exceed the string area");
        return false;
    }

    if (header.hasInlineAttachment()) {
        attachment = std::make_unique<MsgBinary>(attached.data(), attached.size(), true);
        // A failed copy shows only in the size.
        if (attachment->size != attached.size()) {
            SysMessage(kError, L"Message dropped, no memory for its attachment");
            return false;
        }
    }
    // What is left behind the four texts is the bag's own text.
    if (!bag.load(index, bagData, in.takeRest())) return false;
    ExtractFilterTags();
    return true;
}

}  // namespace CORE
