/// Members of `corestring`: the environment, and the names that the system gives to things.
#pragma once

#include "libs/common/strings/characters.h"

#include <rpc.h>

namespace CORE {
namespace strings {

/// The name that `query(buffer, &size)` writes, or an empty text if it fails.
template <class T, size_t kRoom, class Query>
corestring<T> queriedName(Query query) {
    T buffer[kRoom];
    DWORD size = kRoom;
    return query(buffer, &size) ? buffer : nullptr;
}

}  // namespace strings

template <class T>
corestring<T>& corestring<T>::expandEnv() {
    if (empty()) return *this;
    const auto expand = strings::forWidth<T>(ExpandEnvironmentStringsA, ExpandEnvironmentStringsW);
    corestring expanded = strings::workspaceFor(*this);
    // A loop, because another thread may lengthen a variable between the question and the answer.
    for (DWORD needed = expand(text_, nullptr, 0); needed != 0;) {
        const DWORD room = needed;
        expanded.setSize(room);
        needed = expand(text_, expanded.data(), room);
        if (needed != 0 && needed <= room) return assign(expanded.c_str());
    }
    return *this;
}

template <class T>
corestring<T>& corestring<T>::newGuid() {
    UUID id{};
    const RPC_STATUS status = UuidCreate(&id);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) return assign(nullptr);

    // Written here and not by `UuidToString`, which allocates and formats: every message takes a new id.
    T text[36];
    T* next = text;
    const auto putHex = [&next](uint32_t value, int digits) {
        while (digits-- > 0) *next++ = static_cast<T>(strings::kHexDigits[value >> (4 * digits) & 0xF]);
    };
    const auto putGroup = [&](uint32_t value, int digits) {
        putHex(value, digits);
        *next++ = '-';
    };
    putGroup(id.Data1, 8);
    putGroup(id.Data2, 4);
    putGroup(id.Data3, 4);
    putGroup(MAKEWORD(id.Data4[1], id.Data4[0]), 4);
    for (size_t i = 2; i < std::size(id.Data4); ++i) putHex(id.Data4[i], 2);
    return assign(text, std::size(text));
}

template <class T>
corestring<T> corestring<T>::getComputerName() {
    return strings::queriedName<T, MAX_COMPUTERNAME_LENGTH + 1>(
        strings::forWidth<T>(GetComputerNameA, GetComputerNameW));
}

template <class T>
corestring<T> corestring<T>::getComputerNameEx(COMPUTER_NAME_FORMAT format) {
    return strings::queriedName<T, 1024>([format](T* buffer, DWORD* size) {
        return strings::forWidth<T>(GetComputerNameExA, GetComputerNameExW)(format, buffer, size);
    });
}

template <class T>
corestring<T> corestring<T>::getUserName() {
    return strings::queriedName<T, 1024>(strings::forWidth<T>(GetUserNameA, GetUserNameW));
}

template <class T>
corestring<T> corestring<T>::getModuleName(HINSTANCE module) {
    const auto getFileName = strings::forWidth<T>(GetModuleFileNameA, GetModuleFileNameW);
    corestring buffer;
    // A path that does not fit fills the buffer, and the system does not say how long it is.
    for (DWORD room = MAX_PATH;; room *= 2) {
        buffer.setSize(room);
        const DWORD written = getFileName(module, buffer.data(), room);
        if (written < room) return buffer.left(written);
    }
}

template <class T>
corestring<T> corestring<T>::getModuleName(const T* moduleName) {
    return getModuleName(strings::forWidth<T>(GetModuleHandleA, GetModuleHandleW)(moduleName));
}

template <class T>
corestring<T> corestring<T>::getWindowText(HWND window) {
    if (!IsWindow(window)) return {};
    const int room = strings::forWidth<T>(GetWindowTextLengthA, GetWindowTextLengthW)(window);
    if (room <= 0) return {};
    corestring text;
    text.setSize(static_cast<size_t>(room));
    const int written = strings::forWidth<T>(GetWindowTextA, GetWindowTextW)(window, text.data(), room + 1);
    text.setSize(static_cast<size_t>(written));
    return text;
}

}  // namespace CORE
