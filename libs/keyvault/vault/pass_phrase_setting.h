/// Where and how the pass phrase of "SECURITYMGRSSO" is kept: REG_BINARY under the product key, protected with
/// CryptProtectData for the machine. The library reads it, and the program set_sso_pass_phrase writes it.
#pragma once

#include <cstddef>

namespace CORE {

inline constexpr wchar_t kSecuritySettingsKey[] = L"Security";
inline constexpr wchar_t kSsoPassPhraseValue[] = L"KeyVaultSsoPassPhrase";
inline constexpr size_t kSsoPassPhraseSize = 58;

}  // namespace CORE
