/// Members of `corestring`: between widths and code pages, and to and from the strings of COM.
#pragma once

#include "libs/common/strings/members/buffer.h"
#include "libs/common/unique.h"

#include <algorithm>

#include <objbase.h>
#include <oleauto.h>

namespace CORE {
namespace strings {

/// Runs `convert(buffer, room)`, which returns how many characters it wrote, on a buffer that is wiped afterwards.
template <class T, class Convert>
corestring<T> convertedText(size_t room, const wchar_t* failure, Convert convert) {
    corestring<T> work;
    work.setSize(room);
    work.addFlags(corestring<T>::kWipe);
    const int written = convert(work.data(), static_cast<int>(room));
    if (written <= 0) throw coreException(failure);
    return upToZero(work.view().substr(0, static_cast<size_t>(written)));
}

template <class T>
corestring<T> withWipeFlag(corestring<T> text, unsigned short sourceFlags) noexcept {
    text.addFlags(sourceFlags & corestring<T>::kWipe);
    return text;
}

}  // namespace strings

template <class T>
mstr corestring<T>::to_mstr(const wchar_t* text, size_t count, unsigned codePage) {
    const size_t length = strings::checkedLength<wchar_t>(strings::counted(text, count).size(), 0);
    if (length == 0) return {};
    constexpr size_t kMostBytesPerUnit = 3;
    const size_t room = std::min(kMostBytesPerUnit * (length + 1), strings::kMaxLength<char>);
    return strings::convertedText<char>(room, L"to_mstr Failed", [&](char* buffer, int size) {
        return WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), buffer, size, nullptr, nullptr);
    });
}

template <class T>
wstr corestring<T>::to_wstr(const char* text, size_t count, unsigned codePage) {
    const size_t length = strings::counted(text, count).size();
    if (length == 0) return {};
    return strings::convertedText<wchar_t>(length, L"to_wstr Failed", [&](wchar_t* buffer, int size) {
        return MultiByteToWideChar(codePage, 0, text, size, buffer, size);
    });
}

template <class T>
mstr corestring<T>::to_mstr_from_oem(const char* text, size_t count) {
    return to_wstr(text, count, GetOEMCP())._mstr(CP_UTF8);
}

template <class T>
mstr corestring<T>::to_oem_mstr(const char* text, size_t count) {
    return to_wstr(text, count, CP_UTF8)._mstr(GetOEMCP());
}

template <class T>
wstr corestring<T>::_wstr([[maybe_unused]] unsigned codePage) const {
    if constexpr (strings::kIsNarrow<T>) {
        return strings::withWipeFlag(to_wstr(c_str(), length(), codePage), queryFlags());
    } else {
        return strings::withWipeFlag(copy(), queryFlags());
    }
}

template <class T>
mstr corestring<T>::_mstr([[maybe_unused]] unsigned codePage) const {
    if constexpr (strings::kIsNarrow<T>) {
        return strings::withWipeFlag(copy(), queryFlags());
    } else {
        return strings::withWipeFlag(to_mstr(c_str(), length(), codePage), queryFlags());
    }
}

template <class T>
wstr corestring<T>::_tstr(unsigned codePage) const {
    return _wstr(codePage);
}

template <class T>
mstr corestring<T>::bstr_to_mstr(wchar_t* bstr, unsigned codePage) {
    mstr text = to_mstr(bstr, npos, codePage);
    SysFreeString(bstr);
    return text;
}

template <class T>
wstr corestring<T>::bstr_to_wstr(wchar_t* bstr) {
    wstr text(bstr, SysStringLen(bstr));
    SysFreeString(bstr);
    return text;
}

template <class T>
mstr corestring<T>::olestr_to_mstr(wchar_t* text, unsigned codePage) {
    return olestr_to_wstr(text)._mstr(codePage);
}

template <class T>
wstr corestring<T>::olestr_to_wstr(wchar_t* text) {
    const Unique<void*, CoTaskMemFree> owner(text);
    return text;
}

template <class T>
wchar_t* corestring<T>::bstrRet() const {
    return SysAllocString(_wstr());
}

template <class T>
corestring<T>::corestring(const GUID& guid) : corestring() {
    wchar_t* text = nullptr;
    if (FAILED(StringFromIID(guid, &text))) return;
    if constexpr (strings::kIsNarrow<T>) {
        *this = olestr_to_mstr(text);
    } else {
        *this = olestr_to_wstr(text);
    }
}

}  // namespace CORE
