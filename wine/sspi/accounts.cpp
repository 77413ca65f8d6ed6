/*
 * Stores accounts as registry values and derives the keys that logons are proved with.
 * `addAccount` writes a value named by `accountName` that holds a key and one byte of rights, and
 * `findAccount` reads the same layout back. A password's key depends on the account's name too, so
 * both sides must build that name with `accountName` before they call `keyOfPassword`. The
 * prefix's own user has no password here: `keyOfCurrentUser` keeps a random key under that user's
 * registry hive instead.
 */
#include "wine/sspi/accounts.h"

#include <relaymesh/api.h>

#include <bcrypt.h>

#include "libs/common/scope_exit.h"
#include "libs/common/unique.h"

namespace standin {
namespace {

constexpr wchar_t kAccountsKey[] = L"Software\\Relaymesh Stand-ins\\Accounts";
constexpr wchar_t kUserKey[] = L"Software\\Relaymesh Stand-ins";
constexpr wchar_t kSecretValue[] = L"Logon Secret";
constexpr size_t kKeySize = 32;
constexpr ULONGLONG kIterations = 100;

void closeAlgorithm(BCRYPT_ALG_HANDLE algorithm) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

}  // namespace

bool addAccount(std::wstring_view domain, std::wstring_view user, std::wstring_view password, Rights rights) {
    const std::wstring name = accountName(domain, user);
    CORE::Bytes record = keyOfPassword(name, password);
    record.push_back(static_cast<uint8_t>(rights));
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kAccountsKey, name.c_str(), REG_BINARY, record.data(),
                           static_cast<DWORD>(record.size())) == ERROR_SUCCESS;
}

// "Corp" and "Ann" give `CORP\ANN`. The result is both the registry value's name and the salt, so
// a change of its form orphans the stored accounts.
std::wstring accountName(std::wstring_view domain, std::wstring_view user) {
    std::wstring name = std::wstring{domain}.append(L"\\").append(user);
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

std::optional<Account> findAccount(const std::wstring& name) {
    uint8_t record[kKeySize + 1];
    DWORD size = sizeof record;
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, kAccountsKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, record, &size);
    // A record is 32 bytes of key and 1 of rights. A value of another size than 33 bytes counts as
    // no account.
    if (status != ERROR_SUCCESS || size != sizeof record) return std::nullopt;
    return Account{static_cast<Rights>(record[kKeySize]), {record, record + kKeySize}};
}

// The name as salt gives two accounts with the same password different keys. An empty result means
// that the derivation failed.
CORE::Bytes keyOfPassword(const std::wstring& name, std::wstring_view password) {
    CORE::Unique<BCRYPT_ALG_HANDLE, closeAlgorithm> hmac;
    std::wstring secret{password}, salt{name};
    CORE::Bytes key(kKeySize);
    const bool derived =
        BCryptOpenAlgorithmProvider(hmac.put(), BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) == 0 &&
        BCryptDeriveKeyPBKDF2(hmac.get(), reinterpret_cast<UCHAR*>(secret.data()), secret.size() * sizeof(wchar_t),
                              reinterpret_cast<UCHAR*>(salt.data()), salt.size() * sizeof(wchar_t), kIterations,
                              key.data(), kKeySize, 0) == 0;
    return derived ? key : CORE::Bytes{};
}

CORE::Bytes keyOfCurrentUser() {
    CORE::Bytes key(kKeySize);
    const auto read = [&] {
        // The call overwrites the size with what it found, so each attempt has to start from the
        // full 32.
        DWORD size = kKeySize;
        return RegGetValueW(HKEY_CURRENT_USER, kUserKey, kSecretValue, RRF_RT_REG_BINARY, {}, key.data(), &size) == 0;
    };
    if (read()) return key;

    // Of two processes that come first at the same time, one makes the secret for both.
    const CORE::UniqueHandle mutex{CreateMutexW(nullptr, FALSE, L"Global\\Relaymesh stand-in logon secret")};
    WaitForSingleObject(mutex.get(), INFINITE);
    // Declared after the mutex, this runs before the handle is closed.
    const CORE::ScopeExit release{[&] { ReleaseMutex(mutex.get()); }};
    // A process that had to wait finds the other one's secret here. Without this second look it
    // would overwrite a key that is already in use.
    if (read()) return key;
    const bool made = BCryptGenRandom(nullptr, key.data(), kKeySize, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 &&
                      RegSetKeyValueW(HKEY_CURRENT_USER, kUserKey, kSecretValue, REG_BINARY, key.data(), kKeySize) == 0;
    return made ? key : CORE::Bytes{};
}

}  // namespace standin
