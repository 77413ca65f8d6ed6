/// Members of `corestring`: formatted text, error texts and hex dumps.
#pragma once

#include "libs/common/scope_exit.h"
#include "libs/common/strings/characters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <span>

// The C runtime exports this, but MinGW's headers do not declare it.
extern "C" _invalid_parameter_handler _set_thread_local_invalid_parameter_handler(_invalid_parameter_handler handler);

namespace CORE {
namespace strings {

/// The length of the formatted text; negative for a malformed format. With too little room the result is negative or
/// fills all of it. Without a buffer the text is only measured.
template <class T>
int formatInto(T* buffer, size_t room, const T* format, va_list arguments) noexcept {
    // Left to itself, the C runtime ends the process over a malformed format.
    const auto previous = _set_thread_local_invalid_parameter_handler(
        [](const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {});
    const auto formatter = forWidth<T>(__stdio_common_vsprintf_p, __stdio_common_vswprintf_p);
    const int length = formatter(_CRT_INTERNAL_PRINTF_LEGACY_WIDE_SPECIFIERS, buffer, room, format, nullptr, arguments);
    _set_thread_local_invalid_parameter_handler(previous);
    return length;
}

inline constexpr size_t kBytesPerDumpLine = 16;

template <class T>
void appendDumpLine(corestring<T>& dump, size_t offset, std::span<const unsigned char> bytes) {
    dump << corestring<T>::printf(RMX_TEXT(T, "%4.4x  "), static_cast<unsigned>(offset));
    for (size_t i = 0; i < bytes.size(); ++i) {
        dump << kHexDigits[bytes[i] >> 4] << kHexDigits[bytes[i] & 0xF] << (i + 1 == kBytesPerDumpLine / 2 ? ':' : ' ');
    }
    dump.append(' ', (3 * (kBytesPerDumpLine - bytes.size())) + 1);
    for (const unsigned char byte : bytes) dump << (isPrintable(byte) ? static_cast<char>(byte) : '.');
    dump << '\n';
}

}  // namespace strings

template <class T>
corestring<T> corestring<T>::printf(const T* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const ScopeExit endArguments{[&] { va_end(arguments); }};
    return vprintf(format, arguments);
}

template <class T>
corestring<T> corestring<T>::vprintf(const T* format, va_list arguments, size_t firstSize) {
    if (!format) return {};

    T onStack[8192];
    const size_t room = std::clamp<size_t>(firstSize, 1, std::size(onStack));
    const int written = strings::formatInto(onStack, room, format, arguments);
    if (written >= 0 && std::cmp_less(written, room)) {
        return strings::upToZero(View(onStack, static_cast<size_t>(written)));
    }

    // Measuring tells a long text from a format that no buffer would satisfy.
    const int needed = strings::formatInto<T>(nullptr, 0, format, arguments);
    if (needed <= 0) return {};
    corestring result;
    result.setSize(static_cast<size_t>(needed));
    if (strings::formatInto(result.data(), result.length() + 1, format, arguments) != needed) return {};
    result.setSize(result.strlen());
    return result;
}

template <class T>
corestring<T> corestring<T>::errorText(unsigned long code, unsigned long languageId, unsigned long flags,
                                       const void* source, va_list* arguments) {
    if (!arguments) flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
    T buffer[4096];
    const auto formatMessage = strings::forWidth<T>(FormatMessageA, FormatMessageW);
    corestring text(buffer, formatMessage(flags, source, code, languageId, buffer, std::size(buffer), arguments));
    text.trim();
    return text;
}

template <class T>
corestring<T> corestring<T>::formatError(unsigned long code) {
    corestring text = static_cast<long>(code) < 0 ? printf(RMX_TEXT(T, "0x%p"), ULongToPtr(code)) : corestring(code);
    text << RMX_TEXT(T, " (") << errorText(code) << ')';
    return text;
}

template <class T>
mstr corestring<T>::formatErrorOEM(unsigned long code) {
    return wstr::formatError(code)._mstr(GetOEMCP());
}

template <class T>
corestring<T>::corestring(const coreException& e) : corestring() {
    if constexpr (strings::kIsNarrow<T>) {
        *this = to_mstr(e.message());
    } else {
        *this = e.message();
    }
    if (e.code() != 0) *this << RMX_TEXT(T, ", Error = ") << formatError(e.code());
}

template <class T>
corestring<T> corestring<T>::hexDump(const void* data, size_t count) {
    const std::span bytes(static_cast<const unsigned char*>(data), data ? count : 0);
    corestring dump;
    for (size_t offset = 0; offset < bytes.size(); offset += strings::kBytesPerDumpLine) {
        strings::appendDumpLine(dump, offset,
                                bytes.subspan(offset, std::min(strings::kBytesPerDumpLine, count - offset)));
    }
    return dump;
}

}  // namespace CORE
