#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

/// The value of an environment variable; empty when it is not set.
inline wstr environmentVariable(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    wstr buffer{size, L'\0'};
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), size);
    return buffer.left(length < size ? length : 0);
}

}  // namespace CORE
