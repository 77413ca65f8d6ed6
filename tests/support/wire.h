// The wire protocol written a second time, without any of the library's code, so that a test notices when the library
// changes what it speaks. Bytes are kept in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::wire {

enum Kind : int { kCancel, kRequest, kAsyncRequest, kPost, kFragment, kResponse };

enum Flags : uint32_t {
    kWhole = 0,
    kFirstChunk = 0x200000,
    kNextChunk = 0x400000,
    kLastChunk = 0x800000,
    kFastFrame = 0x1000000,
    kFastFragment = 0x1400000,
    kClear = 0x2000000,
};

/// A text or, with `bytes`, a binary value. The items of a received sub-bag are named "bag/item".
struct Item {
    std::wstring name;
    std::wstring text;
    std::string bytes = {};
};

struct Message {
    int kind = kPost;
    std::wstring queue = {};
    std::wstring hint = {};
    std::wstring id = {};
    std::wstring correlationId = {};
    std::vector<Item> items = {};
    std::string attachment = {};

    const Item* find(std::wstring_view name) const;
    /// Empty when there is no such item.
    std::wstring get(std::wstring_view name) const;
    void set(const std::wstring& name, const std::wstring& text);
    void remove(std::wstring_view name);

    /// Of a response.
    int result() const { return hint.empty() ? -1 : hint[0] - L'0'; }
};

std::string bigEndian(uint32_t value, int bytes = 4);
uint32_t bigEndianAt(std::string_view bytes, size_t offset, int count = 4);
std::string utf16(std::wstring_view text);
std::wstring fromUtf16(std::string_view bytes);

std::string packet(std::string_view body, uint32_t flags = kWhole);
std::string chunk(uint32_t flags, std::wstring_view id, std::string_view payload);

/// A fast-path packet with no header space.
std::string fastFrame(uint32_t flags, uint32_t queue, uint32_t value, std::string_view data,
                      std::string_view tail = {});

/// The text form holds text items only, and says whether an attachment follows without containing it.
std::string encodeText(const Message& message);
std::string encodeBinary(const Message& message);

/// Both throw on what the library must never write.
Message decodeText(std::string_view payload, bool& attachmentFollows);
Message decodeBinary(std::string_view payload);

}  // namespace support::wire
