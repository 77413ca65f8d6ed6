/// Members of `corestring`: the escapes of XML and of URIs.
#pragma once

#include "libs/common/strings/characters.h"

#include <algorithm>

namespace CORE {
namespace strings {

/// Copies `source` to `out`, handing each character for which `isSpecial` holds to `translate(result, rest)`. That
/// appends what the start of `rest` stands for and returns how many characters it has used. False, with `out`
/// untouched, if no character is special. `out` may be `source`.
template <class T, class IsSpecial, class Translate>
bool rewrite(const corestring<T>& source, corestring<T>& out, IsSpecial isSpecial, Translate translate) {
    const T* const end = source.end();
    const T* special = std::find_if(source.begin(), end, isSpecial);
    if (special == end) return false;

    corestring<T> result = workspaceFor(source);
    const T* plain = source.begin();
    for (; special != end; special = std::find_if(plain, end, isSpecial)) {
        result << std::basic_string_view<T>(plain, special);
        plain = special + translate(result, std::basic_string_view<T>(special, end));
    }
    out.assign(result << std::basic_string_view<T>(plain, end));
    return true;
}

struct XmlEntity {
    char character;
    std::string_view text;
};

inline constexpr XmlEntity kXmlEntities[] = {
    {'<', "&lt;"}, {'&', "&amp;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

template <class T>
const XmlEntity* entityOf(T c) noexcept {
    const auto* entity = std::ranges::find_if(kXmlEntities, [c](const XmlEntity& e) { return c == e.character; });
    return entity == std::end(kXmlEntities) ? nullptr : entity;
}

template <class T>
size_t escapeXmlCharacter(corestring<T>& out, std::basic_string_view<T> rest) {
    if (const XmlEntity* entity = entityOf(rest.front())) {
        for (const char c : entity->text) out << c;
    } else {
        out << corestring<T>::printf(RMX_TEXT(T, "&#x%06x;"), rest.front());
    }
    return 1;
}

/// False for a value that UTF-16 cannot hold. A narrow text takes the low byte of any value.
template <class T>
bool appendCodePoint(corestring<T>& out, unsigned long value) {
    constexpr unsigned long kFirstPaired = 0x10000;
    constexpr unsigned long kLastCodePoint = 0x10FFFF;
    if (kIsNarrow<T> || value < kFirstPaired) {
        out << static_cast<T>(value);
    } else if (value <= kLastCodePoint) {
        out << static_cast<T>(HIGH_SURROGATE_START + ((value - kFirstPaired) >> 10))
            << static_cast<T>(LOW_SURROGATE_START + (value & 0x3FF));
    } else {
        return false;
    }
    return true;
}

/// Resolves the numeric reference that `rest` starts with and returns its length; 0 if it is none.
template <class T>
size_t resolveNumericReference(corestring<T>& out, std::basic_string_view<T> rest) {
    // No number holds an ampersand, so the search can stop there; that keeps a long run of "&#" linear.
    const size_t stop = rest.find_first_of(RMX_TEXT(T, ";&"), 2);
    if (stop == rest.npos || rest[stop] != ';') return 0;

    corestring<T> number = wipedCopy(rest.substr(2, stop - 2));
    if (number.front() == 'x') number.push_front('0');
    return number.noOctal().isNum() && appendCodePoint(out, number.toUInt(true)) ? stop + 1 : 0;
}

template <class T>
size_t resolveXmlReference(corestring<T>& out, std::basic_string_view<T> rest) {
    for (const XmlEntity& entity : kXmlEntities) {
        if (std::ranges::equal(rest.substr(0, entity.text.size()), entity.text)) {
            out << entity.character;
            return entity.text.size();
        }
    }
    if (rest.starts_with(RMX_TEXT(T, "&#"))) {
        if (const size_t used = resolveNumericReference(out, rest)) return used;
    }
    out << '&';
    return 1;
}

/// The value of the `%xx` that `rest` starts with; 0 if it is none.
template <class T>
size_t percentValue(std::basic_string_view<T> rest) noexcept {
    if (rest.size() < 3 || rest[0] != '%') return 0;
    constexpr std::string_view kDigits = kHexDigits;
    const auto digit = [&](T c) {
        return isPrintable(c) ? kDigits.find(static_cast<char>(lowerCase(c))) : kDigits.npos;
    };
    const size_t high = digit(rest[1]);
    const size_t low = digit(rest[2]);
    return high == kDigits.npos || low == kDigits.npos ? 0 : high << 4 | low;
}

}  // namespace strings

template <class T>
corestring<T> corestring<T>::xmlPrepare() const {
    const auto isSpecial = [](T c) { return std::make_unsigned_t<T>(c) < ' ' || strings::entityOf(c); };
    corestring escaped;
    if (strings::rewrite(*this, escaped, isSpecial, strings::escapeXmlCharacter<T>)) return escaped;
    return *this;
}

template <class T>
bool corestring<T>::xmlPrepare(corestring& out, int mode) const {
    const bool escapeZero = mode != 2;
    const bool escapeLessThan = mode == 1 || mode == 2;
    const auto isSpecial = [=](T c) { return (escapeZero && c == 0) || (escapeLessThan && c == '<'); };
    return strings::rewrite(*this, out, isSpecial, strings::escapeXmlCharacter<T>);
}

template <class T>
bool corestring<T>::xmlUnPrepare(corestring& out) const {
    return strings::rewrite(*this, out, [](T c) { return c == '&'; }, strings::resolveXmlReference<T>);
}

template <class T>
corestring<T> corestring<T>::xmlUnPrepare() const {
    if (corestring plain; xmlUnPrepare(plain)) return plain;
    return *this;
}

template <class T>
bool corestring<T>::uriDecode(corestring& out, bool plusToSpace) const {
    const auto decode = [plusToSpace](corestring& result, View rest) -> size_t {
        if (const size_t value = strings::percentValue(rest)) {
            result << static_cast<T>(value);
            return 3;
        }
        result << (plusToSpace && rest.front() == '+' ? T{' '} : rest.front());
        return 1;
    };
    return strings::rewrite(*this, out, [](T c) { return c == '%' || c == '+'; }, decode);
}

template <class T>
corestring<T> corestring<T>::uriDecode(bool plusToSpace) const {
    if (corestring decoded; uriDecode(decoded, plusToSpace)) return decoded;
    return *this;
}

}  // namespace CORE
