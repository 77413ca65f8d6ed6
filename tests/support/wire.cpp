/*
 * Writes and reads messages in two forms, tab-separated UTF-16 text and binary sections with their
 * lengths in front, and wraps payloads in packets. The decoders hold no offsets: they cut pieces
 * off the front of a view, so the order of the cuts is the layout itself, and a piece that is too
 * short throws. The encoders check nothing and write item names as they are; only the decoders
 * know sub-bags, which they flatten into paths.
 */
#include "tests/support/wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace support::wire {
namespace {

// The upper 11 bits of a packet's first word; the lower 21 hold its length.
constexpr uint32_t kFlagBits = 0xFFE00000;
constexpr uint32_t kBagMark = 0xFFFFFFFF;
constexpr uint32_t kBinaryMark = 0x80000000;

/// Removes and returns the first `count` elements.
template <class View>
View cut(View& from, size_t count) {
    if (count > from.size()) throw std::runtime_error{"the payload is too short"};
    const View front = from.substr(0, count);
    from.remove_prefix(count);
    return front;
}

// Drops `end` as well. If it is missing, find gives npos, which exceeds any size, so cut throws.
std::wstring cutUntil(std::wstring_view& from, std::wstring_view end) {
    const std::wstring front{cut(from, from.find(end))};
    cut(from, end.size());
    return front;
}

// The emptiness test merely lets the cut happen within the expression; `prefix` must not be empty.
bool cutPrefix(std::wstring_view& from, std::wstring_view prefix) {
    return from.starts_with(prefix) && !cut(from, prefix.size()).empty();
}

// Starts before the closing slash: "a/b/" gives "a/", and "a/" gives "". An empty path stays
// empty, as npos + 1 is 0.
std::wstring parentOf(const std::wstring& path) {
    return path.substr(0, path.rfind(L'/', path.size() - 2) + 1);
}

std::vector<Item> decodeXml(std::wstring_view xml) {
    std::vector<Item> items;
    std::wstring path;
    if (!cutPrefix(xml, L"<PROPERTYBAG>")) return items;
    while (!cutPrefix(xml, L"</PROPERTYBAG>")) {
        // Only a bag's end tag turns up here, because a text item's is cut together with its text.
        if (cutPrefix(xml, L"</ITEM>")) {
            path = parentOf(path);
            continue;
        }
        cutUntil(xml, L"<ITEM name=\"");
        const std::wstring name = path + cutUntil(xml, L"\"");
        if (cutUntil(xml, L">") == L" type=\"BAG\"") {
            path = name + L'/';
        } else {
            items.push_back({name, cutUntil(xml, L"</ITEM>")});
        }
    }
    return items;
}

}  // namespace

// The first of several with this name. The pointer lasts until the items change.
const Item* Message::find(std::wstring_view name) const {
    const auto found = std::ranges::find(items, name, &Item::name);
    return found == items.end() ? nullptr : &*found;
}

std::wstring Message::get(std::wstring_view name) const {
    const Item* const item = find(name);
    return item ? item->text : L"";
}

// The item moves to the end, and duplicates of it go.
void Message::set(const std::wstring& name, const std::wstring& text) {
    remove(name);
    items.push_back({name, text});
}

void Message::remove(std::wstring_view name) {
    std::erase_if(items, [name](const Item& item) { return item.name == name; });
}

std::string bigEndian(uint32_t value, int bytes) {
    std::string out;
    while (bytes-- > 0) out += static_cast<char>(value >> (8 * bytes));
    return out;
}

uint32_t bigEndianAt(std::string_view bytes, size_t offset, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
    return value;
}

std::string utf16(std::wstring_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size() * 2};
}

// Copied, since the bytes may not be aligned for wchar_t. An odd last byte is dropped.
std::wstring fromUtf16(std::string_view bytes) {
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

std::string packet(std::string_view body, uint32_t flags) {
    // Flags travel inverted and the length counts this word: a whole packet with 3 bytes of body
    // starts FF E0 00 07. A body over 2,097,147 bytes would spill into the flags.
    return bigEndian((~flags & kFlagBits) | (body.size() + 4)).append(body);
}

std::string chunk(uint32_t flags, std::wstring_view id, std::string_view payload) {
    return packet(utf16(id).append(2, '\0').append(payload), flags);
}

std::string fastFrame(uint32_t flags, uint32_t queue, uint32_t value, std::string_view data, std::string_view tail) {
    // The size covers `data` alone; `tail` follows uncounted.
    std::string body = bigEndian(queue) + bigEndian(value) + bigEndian(data.size()) + bigEndian(0) + bigEndian(0);
    return packet(body.append(data).append(tail), flags);
}

std::string encodeText(const Message& message) {
    std::wstring text = message.attachment.empty() ? L"01\t" : L"11\t";
    for (const std::wstring& field :
         {std::to_wstring(message.kind), message.queue, message.id, message.correlationId, message.hint}) {
        text += field + L'\t';
    }
    std::wstring xml;
    for (const Item& item : message.items) xml += L"<ITEM name=\"" + item.name + L"\">" + item.text + L"</ITEM>";
    if (!xml.empty()) text += L"<PROPERTYBAG>" + xml + L"</PROPERTYBAG>";
    return utf16(text + L'\0');
}

std::string encodeBinary(const Message& message) {
    std::string header = bigEndian(message.attachment.empty() ? 0 : 2, 2) + bigEndian(message.kind, 2);
    std::wstring strings;
    // Another order than in the text form, where the hint comes last.
    for (const std::wstring& field : {message.queue, message.hint, message.id, message.correlationId}) {
        header += bigEndian(field.size(), 2);
        strings += field;
    }
    std::string index;
    std::string data;
    for (const Item& item : message.items) {
        index += bigEndian(item.name.size(), 2);
        // Three bytes give 0x80000003, three characters give 3. An item with bytes must have no
        // text, because the index would not account for it.
        index += bigEndian(item.bytes.empty() ? item.text.size() : kBinaryMark | item.bytes.size());
        strings += item.name + item.text;
        data += item.bytes;
    }
    return header + bigEndian(message.items.size()) + bigEndian(strings.size() * 2) +
           bigEndian(message.attachment.size()) + bigEndian(data.size()) + index + message.attachment + data +
           utf16(strings);
}

Message decodeText(std::string_view payload, bool& attachmentFollows) {
    const std::wstring text = fromUtf16(payload);
    std::wstring_view rest = text;
    attachmentFollows = cutUntil(rest, L"\t") == L"11";

    Message message{.kind = std::stoi(cutUntil(rest, L"\t"))};
    for (std::wstring* field : {&message.queue, &message.id, &message.correlationId, &message.hint}) {
        *field = cutUntil(rest, L"\t");
    }
    // The length is spelled out because a plain L"\0" would make an empty view, found at once.
    message.items = decodeXml(cutUntil(rest, {L"\0", 1}));
    return message;
}

Message decodeBinary(std::string_view payload) {
    const std::string_view header = cut(payload, 28);
    Message message{.kind = static_cast<int>(bigEndianAt(header, 2, 2))};
    std::string_view index = cut(payload, 6 * size_t{bigEndianAt(header, 12)});
    message.attachment = cut(payload, bigEndianAt(header, 20));
    std::string_view data = cut(payload, bigEndianAt(header, 24));
    // Only the strings are left by now, so their size must match exactly.
    if (payload.size() != bigEndianAt(header, 16)) throw std::runtime_error{"the sizes do not add up"};

    const auto nextText = [&payload](size_t length) { return fromUtf16(cut(payload, 2 * length)); };
    message.queue = nextText(bigEndianAt(header, 4, 2));
    message.hint = nextText(bigEndianAt(header, 6, 2));
    message.id = nextText(bigEndianAt(header, 8, 2));
    message.correlationId = nextText(bigEndianAt(header, 10, 2));

    for (std::wstring path; !index.empty();) {
        const std::string_view entry = cut(index, 6);
        const std::wstring name = nextText(bigEndianAt(entry, 0, 2));
        const uint32_t value = bigEndianAt(entry, 2);
        // Tested first, since the bag mark has the binary bit set too. A named entry opens a bag,
        // a nameless one closes it.
        if (value == kBagMark) {
            path = name.empty() ? parentOf(path) : path + name + L'/';
        } else if (value & kBinaryMark) {
            message.items.push_back({path + name, L"", std::string{cut(data, value & ~kBinaryMark)}});
        } else {
            message.items.push_back({path + name, nextText(value)});
        }
    }
    return message;
}

}  // namespace support::wire
