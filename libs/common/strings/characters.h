/// What lets one template serve both character widths.
#pragma once

#include <relaymesh/corestring.h>

namespace CORE::strings {

template <class T>
inline constexpr bool kIsNarrow = std::is_same_v<T, char>;

/// The one of two functions or literals that suits `T`: `forWidth<T>(CharLowerBuffA, CharLowerBuffW)(text, count)`.
template <class T, class Narrow, class Wide>
constexpr auto forWidth([[maybe_unused]] Narrow narrow, [[maybe_unused]] Wide wide) noexcept {
    if constexpr (kIsNarrow<T>) {
        return narrow;
    } else {
        return wide;
    }
}

/// A string literal in the width of `T`.
#define RMX_TEXT(T, literal) ::CORE::strings::forWidth<T>(literal, L##literal)

inline constexpr char kHexDigits[] = "0123456789abcdef";

template <class T>
constexpr bool isPrintable(T c) noexcept {
    return c >= ' ' && c <= '~';
}

template <class T>
constexpr bool isDigit(T c) noexcept {
    return c >= '0' && c <= '9';
}

template <class T>
T lowerCase(T c) noexcept {
    if (isPrintable(c)) return c >= 'A' && c <= 'Z' ? static_cast<T>(c - 'A' + 'a') : c;
    forWidth<T>(CharLowerBuffA, CharLowerBuffW)(&c, 1);
    return c;
}

/// `count` characters of `text`, or for `npos` those before its terminator. Null is the empty text.
template <class T>
std::basic_string_view<T> counted(const T* text, size_t count) noexcept {
    if (!text || count == corestring<T>::npos) return TextView<T>(text);
    return {text, count};
}

template <class T>
std::basic_string_view<T> upToZero(std::basic_string_view<T> text) noexcept {
    return text.substr(0, text.find(T{}));
}

/// An empty string in which to build something from `source`, so that a secret leaves no unwiped copy behind.
template <class T>
corestring<T> workspaceFor(const corestring<T>& source) {
    corestring<T> workspace;
    workspace.reserve(source.length());
    workspace.addFlags(source.queryFlags() & corestring<T>::kWipe);
    return workspace;
}

/// A temporary copy of what may be a secret.
template <class T>
corestring<T> wipedCopy(std::basic_string_view<T> text) {
    corestring<T> copy;
    copy.assign(text.data(), text.size(), corestring<T>::kWipe);
    return copy;
}

}  // namespace CORE::strings
