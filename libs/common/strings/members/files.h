/// Members of `corestring`: whole files in and out.
#pragma once

#include "libs/common/strings/members/buffer.h"
#include "libs/common/unique.h"

#include <memory>
#include <new>

namespace CORE {
namespace strings {

inline constexpr std::string_view kByteOrderMark = "\xFF\xFE";

/// A file's bytes, followed by zeros up to a whole UTF-16 unit.
struct FileContent {
    [[nodiscard]] std::string_view bytes() const noexcept { return {reinterpret_cast<const char*>(units.get()), size}; }

    std::unique_ptr<wchar_t[]> units;
    DWORD size = 0;
};

/// Returns the system's error code, as do the other steps here: closing a handle must not overwrite the last error.
inline DWORD loadFile(const wstr& name, size_t maxBytes, FileContent& content) {
    const UniqueFile file(
        CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size)) return GetLastError();
    if (std::cmp_greater(size.QuadPart, maxBytes)) return ERROR_FILE_TOO_LARGE;

    const size_t lastUnit = size.LowPart / sizeof(wchar_t);
    content.units.reset(new (std::nothrow) wchar_t[lastUnit + 1]);
    if (!content.units) return ERROR_NOT_ENOUGH_MEMORY;
    content.units[lastUnit] = 0;
    if (!ReadFile(file.get(), content.units.get(), size.LowPart, &content.size, nullptr)) return GetLastError();
    return content.size == size.LowPart ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

template <class T>
DWORD decodeFile(corestring<T>& target, const FileContent& content, unsigned codePage, bool& converted) {
    const std::string_view bytes = content.bytes();
    const size_t markUnits = bytes.starts_with(kByteOrderMark) ? 1 : 0;
    const bool eightBit = markUnits == 0 && (bytes.size() == 1 || (bytes.size() > 1 && bytes[1] != 0));
    const wchar_t* const wide = content.units.get() + markUnits;

    if constexpr (kIsNarrow<T>) {
        target = eightBit ? mstr(bytes) : mstr::to_mstr(wide, (bytes.size() / 2) - markUnits, codePage);
    } else if (!eightBit) {
        target = upToZero<wchar_t>({wide, ((bytes.size() + 1) / 2) - markUnits});
    } else if (bytes.size() <= kMaxLength<wchar_t>) {
        target = wstr::to_wstr(bytes.data(), bytes.size(), codePage);
    } else {
        return ERROR_FILE_TOO_LARGE;
    }
    converted = eightBit != kIsNarrow<T>;
    return ERROR_SUCCESS;
}

template <class T>
DWORD saveFile(const wstr& name, bool overwrite, const corestring<T>& content, bool binary) {
    const UniqueFile file(CreateFileW(name, GENERIC_WRITE, 0, nullptr, overwrite ? CREATE_ALWAYS : CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return GetLastError();

    const std::string_view mark = kIsNarrow<T> || binary ? "" : kByteOrderMark;
    const size_t size = binary && content.sizeBinary() ? content.sizeBinary() : content.length() * sizeof(T);
    for (const std::string_view bytes : {mark, {reinterpret_cast<const char*>(content.c_str()), size}}) {
        if (bytes.empty()) continue;
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            return GetLastError();
        }
        if (written != bytes.size()) return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

}  // namespace strings

template <class T>
bool corestring<T>::readFile(const T* fileName, unsigned codePage, bool* converted, bool binary) {
    bool unwanted = false;
    bool& wasConverted = converted ? *converted : unwanted;
    wasConverted = false;

    strings::FileContent content;
    DWORD error = strings::loadFile(corestring(fileName)._wstr(), strings::kMaxLength<T> * sizeof(T), content);
    if (error == ERROR_SUCCESS && binary) {
        setBinary(content.units.get(), content.size);
    } else if (error == ERROR_SUCCESS) {
        error = strings::decodeFile(*this, content, codePage, wasConverted);
    }
    if (error == ERROR_SUCCESS) return true;
    clear();
    SetLastError(error);
    return false;
}

template <class T>
bool corestring<T>::writeFile(const T* fileName, bool overwrite, bool otherWidth, unsigned codePage,
                              bool binary) const {
    const auto save = [&](const auto& content) {
        return strings::saveFile(corestring(fileName)._wstr(), overwrite, content, binary);
    };
    const auto toOtherWidth = strings::forWidth<T>(&corestring::_wstr, &corestring::_mstr);
    const DWORD error = otherWidth ? save((this->*toOtherWidth)(codePage)) : save(*this);
    if (error != ERROR_SUCCESS) SetLastError(error);
    return error == ERROR_SUCCESS;
}

}  // namespace CORE
