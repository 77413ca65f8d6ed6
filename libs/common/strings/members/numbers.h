/// Members of `corestring`: numbers to text and back.
#pragma once

#include "libs/common/strings/characters.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cwchar>

namespace CORE {
namespace strings {

template <class T, class Number>
corestring<T>& appendDigits(corestring<T>& target, Number number, int radix) {
    if (radix < 2 || radix > 36) return target;
    char digits[64];  // a 64-bit number in radix 2
    char* const end = radix == 10
                          ? std::to_chars(digits, std::end(digits), number).ptr
                          : std::to_chars(digits, std::end(digits), std::make_unsigned_t<Number>(number), radix).ptr;
    T text[std::size(digits)];
    return target.append(text, static_cast<size_t>(std::copy(digits, end, text) - text));
}

/// The zeros after the blanks and the sign that stand before another digit, and so make the number octal.
template <class T>
std::basic_string_view<T> octalZeros(const corestring<T>& text) noexcept {
    const T* first = text.c_str() + std::min(text.find_first_not_of(text.kBlanks), text.length());
    if (*first == '+' || *first == '-') ++first;
    const T* last = first;
    while (last[0] == '0' && isDigit(last[1])) ++last;
    return {first, last};
}

/// `parse` is one of the C library's `strtol` family. The text is copied only if it has zeros to lose.
template <class T, class Parser>
auto parseNumber(const corestring<T>& text, bool noOctal, Parser parse) {
    if (noOctal && !octalZeros(text).empty()) return parse(text.noOctal().c_str(), nullptr, 0);
    return parse(text.c_str(), nullptr, 0);
}

}  // namespace strings

template <class T>
corestring<T>& corestring<T>::appendNumber(int number, int radix) {
    return strings::appendDigits(*this, number, radix);
}

template <class T>
corestring<T>& corestring<T>::appendNumber(unsigned long number, int radix) {
    return strings::appendDigits(*this, number, radix);
}

template <class T>
corestring<T>& corestring<T>::appendNumber(long long number, int radix) {
    return strings::appendDigits(*this, number, radix);
}

template <class T>
int corestring<T>::toInt(bool noOctal) const {
    return strings::parseNumber(*this, noOctal, strings::forWidth<T>(::strtol, ::wcstol));
}

template <class T>
long long corestring<T>::toInt64(bool noOctal) const {
    return strings::parseNumber(*this, noOctal, strings::forWidth<T>(::_strtoi64, ::_wcstoi64));
}

template <class T>
unsigned long corestring<T>::toUInt(bool noOctal) const {
    return strings::parseNumber(*this, noOctal, strings::forWidth<T>(::strtoul, ::wcstoul));
}

template <class T>
bool corestring<T>::toBool() const {
    return equalsi(RMX_TEXT(T, "true")) || equalsi(RMX_TEXT(T, "yes")) || equalsi(RMX_TEXT(T, "on")) ||
           toInt(false) != 0;
}

template <class T>
bool corestring<T>::isNum() const {
    T* rest = nullptr;
    strings::forWidth<T>(::_strtoi64, ::_wcstoi64)(c_str(), &rest, 0);
    return View(rest).find_first_not_of(kBlanks) == npos;
}

template <class T>
corestring<T> corestring<T>::noOctal() const {
    corestring result = *this;
    const View zeros = strings::octalZeros(result.trim());
    if (!zeros.empty()) result.replace(static_cast<size_t>(zeros.data() - result.c_str()), zeros.size(), nullptr);
    return result;
}

}  // namespace CORE
