#include "libs/keyvault/vault/vault_settings.h"

#include <relaymesh/product.h>

#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/base64.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/registry.h"
#include "libs/keyvault/vault/pass_phrase_setting.h"

namespace CORE {
namespace {

constexpr wchar_t kIdSaltValue[] = L"KeyVaultIdSalt";
constexpr wchar_t kDefaultIdSalt[] = L"UmVsYXltZXNoIGtleSBpZCB2MS4=";
constexpr size_t kIdSaltSize = 20;

bool refuseSetting(PropertyBag& response, const wchar_t* value, const wchar_t* problem) {
    return refuseAndLog(response, wstr::printf(L"KeyVault setting \\%s\\%s %s", kSecuritySettingsKey, value, problem));
}

}  // namespace

bool readSsoPassPhrase(SecretBytes& passPhrase, PropertyBag& response) {
    const UniqueKey key = openRegistryKey(HKEY_LOCAL_MACHINE, productKeyPath(kSecuritySettingsKey), KEY_QUERY_VALUE);
    DWORD type = REG_NONE;
    Bytes stored;
    if (!key || readRegistryValue(key.get(), kSsoPassPhraseValue, type, stored) != ERROR_SUCCESS) {
        return refuseSetting(response, kSsoPassPhraseValue, L"is not set");
    }

    DATA_BLOB sealed{sizeOf(stored), stored.data()};
    DATA_BLOB plain{};
    const ScopeExit wipe{[&] {
        if (plain.pbData) SecureZeroMemory(plain.pbData, plain.cbData);
        LocalFree(plain.pbData);
    }};
    if (type != REG_BINARY ||
        !CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain) ||
        plain.cbData != kSsoPassPhraseSize) {
        return refuseSetting(response, kSsoPassPhraseValue, L"is invalid");
    }
    passPhrase = secretCopy(byteView(plain.pbData, plain.cbData));
    return true;
}

bool readIdSalt(SecretBytes& salt, PropertyBag& response) {
    const wstr path = productRegPath() + L'\\' + kSecuritySettingsKey + L'\\' + kIdSaltValue;
    wstr text = wstr::readRegistry(path, kDefaultIdSalt);
    salt = fromBase64(text.trim().view());
    return (salt.size() == kIdSaltSize && toBase64(salt).view() == text.view()) ||
           refuseSetting(response, kIdSaltValue, L"is invalid");
}

}  // namespace CORE
