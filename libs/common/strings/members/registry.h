/// Members of `corestring`: registry values as text.
#pragma once

#include <relaymesh/corestrmap.h>
#include <relaymesh/corestrvec.h>

#include "libs/common/strings/characters.h"
#include "libs/common/unique.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace CORE {
namespace strings {

/// Room for the longest name that the registry allows, 16383 characters, in any code page.
template <class T>
inline constexpr DWORD kRegistryNameRoom = 0x10000 / sizeof(T);

constexpr REGSAM inView(REGSAM access, bool wow32) noexcept {
    return wow32 ? access | KEY_WOW64_32KEY : access;
}

template <class T>
HKEY hiveNamed(TextView<T> name) noexcept {
    const std::pair<const T*, HKEY> hives[] = {{RMX_TEXT(T, "HKLM"), HKEY_LOCAL_MACHINE},
                                               {RMX_TEXT(T, "HKCU"), HKEY_CURRENT_USER},
                                               {RMX_TEXT(T, "HKCR"), HKEY_CLASSES_ROOT},
                                               {RMX_TEXT(T, "HKCC"), HKEY_CURRENT_CONFIG},
                                               {RMX_TEXT(T, "HKU"), HKEY_USERS}};
    for (const auto& [hiveName, hive] : hives) {
        if (name.size() == TextView<T>(hiveName).size() && corestring<T>::equalsi(name, hiveName)) return hive;
    }
    return nullptr;
}

template <class T>
struct RegistryPath {
    explicit RegistryPath(const T* path) : hive(corestring<T>::splitRegPath(path, key, value)) {}

    corestring<T> key;
    corestring<T> value;
    HKEY hive;  ///< Null for a path that is not valid.
};

template <class T>
LSTATUS openKey(HKEY hive, const corestring<T>& name, REGSAM access, UniqueKey& key) {
    return hive ? forWidth<T>(RegOpenKeyExA, RegOpenKeyExW)(hive, name, 0, access, key.put()) : ERROR_PATH_NOT_FOUND;
}

/// The key that the whole of `keyPath` names; empty if it cannot be opened.
template <class T>
UniqueKey openForListing(const T* keyPath, bool wow32) {
    corestring<T> valuePath = keyPath;
    valuePath.appendPath(RMX_TEXT(T, "\\dummy"));
    const RegistryPath<T> path(valuePath);
    UniqueKey key;
    if (openKey(path.hive, path.key, inView(KEY_READ, wow32), key) != ERROR_SUCCESS) return {};
    return key;
}

template <class Number>
Number paddedNumber(std::span<const BYTE> data) noexcept {
    Number number = 0;
    std::memcpy(&number, data.data(), std::min(data.size(), sizeof number));
    return number;
}

template <class T>
void assignValueText(corestring<T>& target, DWORD type, std::span<const BYTE> data) {
    std::basic_string_view<T> text(reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T));
    if (type == REG_DWORD) {
        target = paddedNumber<uint32_t>(data);
    } else if (type == REG_QWORD) {
        target = paddedNumber<int64_t>(data);
    } else {
        // Nothing makes the writer of a string store its terminator.
        if ((type == REG_SZ || type == REG_EXPAND_SZ) && text.ends_with(T{})) text.remove_suffix(1);
        target = text;
        if (type == REG_EXPAND_SZ) target.expandEnv();
    }
}

/// The outcome of a read: the value's type, if `error` is ERROR_SUCCESS.
struct RegistryRead {
    LSTATUS error = ERROR_SUCCESS;
    DWORD type = REG_NONE;
};

template <class T>
RegistryRead readValue(corestring<T>& target, HKEY key, const T* name, DWORD wantedType) {
    const auto query = forWidth<T>(RegQueryValueExA, RegQueryValueExW);
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (const LSTATUS error = query(key, name, nullptr, &type, nullptr, &size)) return {.error = error};
    if (wantedType != corestring<T>::kAnyType && type != wantedType) return {.error = ERROR_INVALID_DATA};

    alignas(T) BYTE onStack[1024];
    const std::unique_ptr<BYTE[]> onHeap(size > sizeof onStack ? new (std::nothrow) BYTE[size] : nullptr);
    BYTE* const data = size > sizeof onStack ? onHeap.get() : onStack;
    if (!data) return {.error = ERROR_NOT_ENOUGH_MEMORY};
    size = std::max<DWORD>(size, sizeof onStack);
    if (const LSTATUS error = query(key, name, nullptr, &type, data, &size)) return {.error = error};

    assignValueText(target, type, {data, size});
    return {.type = type};
}

template <class T>
RegistryRead openAndRead(corestring<T>& target, HKEY hive, const corestring<T>& keyName, const corestring<T>& name,
                         DWORD wantedType, bool wow32) {
    UniqueKey key;
    if (const LSTATUS error = openKey(hive, keyName, inView(KEY_QUERY_VALUE, wow32), key)) return {.error = error};
    return readValue(target, key.get(), name.c_str(), wantedType);
}

/// Turns an outcome into what the public readers promise.
template <class T>
unsigned long reportRead(corestring<T>& target, RegistryRead read) {
    if (read.error == ERROR_SUCCESS) return read.type;
    target.clear();
    SetLastError(static_cast<DWORD>(read.error));
    return corestring<T>::kNoValue;
}

template <class T>
LSTATUS writeValue(const corestring<T>& text, const RegistryPath<T>& path, DWORD type, bool wow32) {
    if (!path.hive) return ERROR_PATH_NOT_FOUND;
    UniqueKey key;
    const LSTATUS error =
        forWidth<T>(RegCreateKeyExA, RegCreateKeyExW)(path.hive, path.key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                      inView(KEY_WRITE, wow32), nullptr, key.put(), nullptr);
    if (error != ERROR_SUCCESS || type == corestring<T>::kAnyType) return error;

    const auto store = [&](const void* data, size_t size) {
        return forWidth<T>(RegSetValueExA, RegSetValueExW)(key.get(), path.value, 0, type,
                                                           static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    };
    const auto storeNumber = [&](auto number) { return store(&number, sizeof number); };
    if (type == REG_DWORD) return storeNumber(text.toUInt(true));
    if (type == REG_QWORD) return storeNumber(text.toInt64(true));
    return store(text.c_str(), (text.length() + 1) * sizeof(T));
}

}  // namespace strings

template <class T>
HKEY corestring<T>::splitRegPath(const T* path, corestring& key, corestring& value) {
    const corestring whole = corestring::path(path);
    const size_t first = whole.find('\\');
    if (first == npos) return nullptr;
    const size_t last = whole.findr('\\');
    key = whole.left(last).substr(first + 1);
    value = whole.substr(last + 1);
    return strings::hiveNamed<T>(whole.view().substr(0, first));
}

template <class T>
unsigned long corestring<T>::readRegistry(HKEY key, const T* name, unsigned long type) {
    return strings::reportRead(*this, strings::readValue(*this, key, name, type));
}

template <class T>
unsigned long corestring<T>::readRegistry(const T* path, unsigned long type, bool wow32) {
    const strings::RegistryPath<T> place(path);
    return strings::reportRead(*this, strings::openAndRead(*this, place.hive, place.key, place.value, type, wow32));
}

template <class T>
unsigned long corestring<T>::readRegistryPolicyOverride(const T* path, unsigned long type, bool wow32) {
    const strings::RegistryPath<T> place(path);
    const corestring policyKey = firstPath(place.key) + RMX_TEXT(T, "\\Policies\\") + dropFirstPath(place.key);

    strings::RegistryRead read;
    for (const corestring* key : {&policyKey, &place.key}) {
        read = strings::openAndRead(*this, place.hive, *key, place.value, type, wow32);
        if (read.error != ERROR_SUCCESS && place.hive == HKEY_CURRENT_USER) {
            read = strings::openAndRead(*this, HKEY_LOCAL_MACHINE, *key, place.value, type, wow32);
        }
        if (read.error == ERROR_SUCCESS) break;
    }
    return strings::reportRead(*this, read);
}

template <class T>
corestring<T> corestring<T>::readRegistry(HKEY key, const T* name, const T* fallback) {
    corestring value;
    if (value.readRegistry(key, name, kAnyType) == kNoValue) value = fallback;
    return value;
}

template <class T>
corestring<T> corestring<T>::readRegistry(const T* path, const T* fallback, bool wow32) {
    corestring value;
    if (value.readRegistry(path, kAnyType, wow32) == kNoValue) value = fallback;
    return value;
}

template <class T>
corestring<T> corestring<T>::readRegistryPolicyOverride(const T* path, const T* fallback, bool wow32) {
    corestring value;
    if (value.readRegistryPolicyOverride(path, kAnyType, wow32) == kNoValue) value = fallback;
    return value;
}

template <class T>
bool corestring<T>::writeRegistry(const T* path, unsigned long type, bool wow32) const {
    const LSTATUS error = strings::writeValue(*this, strings::RegistryPath<T>(path), type, wow32);
    if (error != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(error));
    return error == ERROR_SUCCESS;
}

template <class T>
corestrvec<T> corestring<T>::enumRegistryKeys(const T* keyPath, bool wow32) {
    corestrvec<T> names;
    const UniqueKey key = strings::openForListing(keyPath, wow32);
    if (!key) return names;

    const auto enumKey = strings::forWidth<T>(RegEnumKeyExA, RegEnumKeyExW);
    std::vector<T> buffer(strings::kRegistryNameRoom<T>);
    for (DWORD index = 0;; ++index) {
        DWORD length = strings::kRegistryNameRoom<T>;
        const LSTATUS error = enumKey(key.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (error != ERROR_SUCCESS || length == 0) return names;
        if (corestring name(buffer.data(), length); !name.trim().empty()) names.push_back(std::move(name));
    }
}

template <class T>
corestrmap<T> corestring<T>::enumRegistryValues(const T* keyPath, bool wow32) {
    corestrmap<T> values;
    const UniqueKey key = strings::openForListing(keyPath, wow32);
    if (!key) return values;

    const auto enumValue = strings::forWidth<T>(RegEnumValueA, RegEnumValueW);
    std::vector<T> buffer(strings::kRegistryNameRoom<T>);
    std::vector<BYTE> data(8192);
    for (DWORD index = 0;;) {
        DWORD length = strings::kRegistryNameRoom<T>;
        DWORD type = REG_NONE;
        auto size = static_cast<DWORD>(data.size());
        const LSTATUS error = enumValue(key.get(), index, buffer.data(), &length, nullptr, &type, data.data(), &size);
        if (error == ERROR_MORE_DATA && size > data.size()) {
            data.resize(size);
            continue;
        }
        if (error != ERROR_SUCCESS) return values;
        ++index;
        if (length == 0) continue;  // the key's default value

        corestring name(buffer.data(), length);
        corestring text;
        if (!name.trim().empty() && size != 0) strings::assignValueText(text, type, {data.data(), size});
        values[std::move(name)] = std::move(text);
    }
}

}  // namespace CORE
