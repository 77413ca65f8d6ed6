/// The registry as the key stores use it: always the 64-bit view of HKLM. Any thread may call these functions.
///
///     <product key>\KeyVaultCNG\<module>\<tree 1 or 2>\<key name>     one REG_BINARY value for each generation
#pragma once

#include <relaymesh/corestring.h>

#include <vector>

#include "libs/common/bytes.h"
#include "libs/common/unique.h"

namespace CORE {

/// The path of `subkey` of the product key, relative to HKLM.
[[nodiscard]] wstr productKeyPath(const wchar_t* subkey);
inline constexpr wchar_t kStoreRootKey[] = L"KeyVaultCNG";

/// Creates or opens a key with all access. A failure is logged and gives none.
[[nodiscard]] UniqueKey getRegistryKey(HKEY parent, const wchar_t* subkey, SECURITY_ATTRIBUTES* attributes,
                                       DWORD* disposition = nullptr);

/// Opens a key. A failure gives none, with the reason as the last error, and is not logged.
[[nodiscard]] UniqueKey openRegistryKey(HKEY parent, const wchar_t* subkey, REGSAM access);

[[nodiscard]] std::vector<wstr> subkeysOf(HKEY key);

/// Reads a value of any size and returns the system's error code.
LSTATUS readRegistryValue(HKEY key, const wchar_t* name, DWORD& type, Bytes& data);

/// Security attributes that admit the process's user and nobody else.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() = default;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    /// A failure is logged.
    bool build();
    /// Null until `build` has succeeded.
    [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return attributes_.nLength ? &attributes_ : nullptr; }

private:
    UniqueLocal<ACL> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace CORE
