// Lets one test, written with narrow literals, run on both widths. Results are checked as standard strings, because the
// library's own `==` collates and would overlook a stray zero.
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrmap.h>
#include <relaymesh/corestrvec.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/print_strings.h"

/// Declares a suite whose tests see `Str`, the string class, and `t("...")`, a string of that class.
#define BOTH_WIDTHS_SUITE(Suite)     \
    template <class T>               \
    struct Suite : testing::Test {}; \
    TYPED_TEST_SUITE(Suite, CORE::Widths)

#define Str CORE::corestring<TypeParam>
#define t(bytes) CORE::fromBytes<TypeParam>(bytes)

namespace CORE {

using namespace std::string_literals;
using namespace std::string_view_literals;

using Widths = testing::Types<char, wchar_t>;
using Texts = std::vector<std::string>;
using Entries = std::map<std::string, std::string>;

inline constexpr size_t npos = wstr::npos;

/// One character for each byte.
template <class T>
corestring<T> fromBytes(std::string_view bytes) {
    std::basic_string<T> text;
    for (const char byte : bytes) text += static_cast<T>(static_cast<unsigned char>(byte));
    return text;
}

/// The reverse, which also checks the terminator.
template <class T>
std::string plain(const corestring<T>& text) {
    std::string bytes;
    for (const T c : text) bytes += static_cast<std::make_unsigned_t<T>>(c) <= 0xFF ? static_cast<char>(c) : '?';
    return *text.end() == 0 ? bytes : bytes + "<unterminated>";
}

template <class T>
Texts plain(const corestrvec<T>& texts) {
    Texts result;
    for (const auto& text : texts) result.push_back(plain(text));
    return result;
}

template <class T>
Entries plain(const corestrmap<T>& map) {
    Entries result;
    for (const auto& [key, value] : map) result[plain(key)] = plain(value);
    return result;
}

template <class T>
std::string binaryOf(const corestring<T>& text) {
    return {reinterpret_cast<const char*>(text.c_str()), text.sizeBinary()};
}

/// The text of the exception that `action` throws.
template <class Action>
std::string thrownBy(Action action) {
    try {
        action();
    } catch (const coreException& e) {
        return plain(mstr(e));
    }
    return "nothing";
}

}  // namespace CORE
