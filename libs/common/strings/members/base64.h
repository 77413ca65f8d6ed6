/// Members of `corestring`: base64 in the standard and the URL-safe alphabet.
#pragma once

#include "libs/common/strings/characters.h"

#include <array>

namespace CORE {
namespace strings {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kUrlBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// The value of each ASCII character; all ones for those outside the alphabet.
consteval std::array<uint32_t, 128> decodeTableOf(std::string_view alphabet) {
    std::array<uint32_t, 128> table{};
    table.fill(~uint32_t{0});
    for (uint32_t value = 0; value < alphabet.size(); ++value) table[static_cast<size_t>(alphabet[value])] = value;
    return table;
}

inline constexpr auto kBase64Table = decodeTableOf(kBase64Alphabet);
inline constexpr auto kUrlBase64Table = decodeTableOf(kUrlBase64Alphabet);

template <class T>
corestring<T> encodeBase64(std::basic_string_view<T> input, const char* alphabet) {
    const size_t size = input.size();
    const auto byteAt = [&](size_t i) { return i < size ? uint32_t{static_cast<uint8_t>(input[i])} : 0; };
    corestring<T> output;
    output.setSize((size + 2) / 3 * 4);
    T* next = output.data();
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t group = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        const auto digit = [&](int shift) { return static_cast<T>(alphabet[group >> shift & 63]); };
        *next++ = digit(18);
        *next++ = digit(12);
        *next++ = i + 1 < size ? digit(6) : T{'='};
        *next++ = i + 2 < size ? digit(0) : T{'='};
    }
    return output;
}

template <class T>
corestring<T> decodeBase64(std::basic_string_view<T> input, const uint32_t* table) {
    const size_t size = input.size();
    const auto valueAt = [&](size_t i) { return table[i < size ? input[i] & 0x7F : 0]; };
    const auto endsAt = [&](size_t i) { return i >= size || input[i] == '='; };
    corestring<T> output;
    output.setSize((size + 3) / 4 * 3);
    T* next = output.data();
    const auto emit = [&](uint32_t bits) { *next++ = static_cast<T>(bits & 0xFF); };
    for (size_t i = 0; i < size; i += 4) {
        emit(valueAt(i) << 2 | (valueAt(i + 1) >> 4 & 3));
        if (endsAt(i + 2)) break;
        emit((valueAt(i + 1) & 15) << 4 | (valueAt(i + 2) >> 2 & 15));
        if (endsAt(i + 3)) break;
        emit((valueAt(i + 2) & 3) << 6 | valueAt(i + 3));
    }
    output.setSize(static_cast<size_t>(next - output.data()));
    return output;
}

/// Applies `code` to the characters of a text, or to the bytes of binary content, whose result is binary again.
template <class T, class Code>
corestring<T> codeContent(const corestring<T>& source, Code code) {
    if (source.sizeBinary() == 0) return code(source.view());
    mstr bytes = code(std::string_view(reinterpret_cast<const char*>(source.c_str()), source.sizeBinary()));
    bytes.addFlags(source.queryFlags() & mstr::kWipe);
    corestring<T> result;
    result.setBinary(bytes.c_str(), bytes.length());
    return result;
}

}  // namespace strings

template <class T>
corestring<T> corestring<T>::_internalBase64Encode(const char* alphabet) const {
    return strings::codeContent(*this, [alphabet](auto input) { return strings::encodeBase64(input, alphabet); });
}

template <class T>
corestring<T> corestring<T>::_internalBase64Decode(const uint32_t* decodeTable) const {
    return strings::codeContent(*this, [decodeTable](auto input) { return strings::decodeBase64(input, decodeTable); });
}

template <class T>
corestring<T> corestring<T>::base64Encode() const {
    return _internalBase64Encode(strings::kBase64Alphabet);
}

template <class T>
corestring<T> corestring<T>::urlBase64Encode() const {
    return _internalBase64Encode(strings::kUrlBase64Alphabet);
}

template <class T>
corestring<T> corestring<T>::base64Decode() const {
    return _internalBase64Decode(strings::kBase64Table.data());
}

template <class T>
corestring<T> corestring<T>::urlBase64Decode() const {
    return _internalBase64Decode(strings::kUrlBase64Table.data());
}

}  // namespace CORE
