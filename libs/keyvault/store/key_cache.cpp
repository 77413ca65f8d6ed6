#include "libs/keyvault/store/key_cache.h"

#include <ntsecapi.h>

#include "libs/common/unique.h"
#include "libs/keyvault/common/base64.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr auto kNameNotFound = static_cast<NTSTATUS>(0xC0000034);

void wipeAndFree(LSA_UNICODE_STRING* secret) {
    SecureZeroMemory(secret->Buffer, secret->Length);
    LsaFreeMemory(secret);
}

using UniquePolicy = Unique<LSA_HANDLE, LsaClose>;
using UniqueSecret = Unique<LSA_UNICODE_STRING*, wipeAndFree>;

wstr errorTextOf(NTSTATUS status) {
    return wstr::formatError(LsaNtStatusToWinError(status));
}

/// Refers to `text`, which must outlive it.
LSA_UNICODE_STRING lsaStringOf(const wstr& text) {
    const size_t bytes = text.length() * sizeof(wchar_t);
    if (bytes > USHRT_MAX - sizeof(wchar_t)) throw coreException{L"KeyVault data too large"};
    return {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(wchar_t)), const_cast<PWSTR>(text.c_str())};
}

UniquePolicy openPolicy(ACCESS_MASK access, bool logErrors) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, access, &policy);
    if (status >= 0) return UniquePolicy{policy};
    if (status == kAccessDenied) {
        SysMessage(kWarn, L"KeyVault cannot access key cache: No permission");
    } else if (logErrors) {
        SysMessage(kError, L"KeyVault LsaOpenPolicy FAILED, error = %s", errorTextOf(status));
    }
    return {};
}

void traceMissOf(const wstr& name) {
    SysMessage(kTrace, L"KeyVault cache miss for %s", name);
}

}  // namespace

wstr keyCacheName(const wstr& name) {
    return wstr{L"L$kek-"} + name;
}

wstr rootKeyName(const wstr& module) {
    return wstr{L"KeyVault_"} + module + L"_root";
}

bool readKeyCache(const wstr& name, SecretBytes* out, bool traceMiss) {
    const UniquePolicy policy = openPolicy(POLICY_GET_PRIVATE_INFORMATION | READ_CONTROL, out != nullptr);
    if (!policy) return false;

    const wstr cacheName = keyCacheName(name);
    LSA_UNICODE_STRING objectName = lsaStringOf(cacheName);
    UniqueSecret secret;
    const NTSTATUS status = LsaRetrievePrivateData(policy.get(), &objectName, secret.put());
    if (status < 0 && status != kNameNotFound) {
        SysMessage(kError, L"KeyVault LsaRetrievePrivateData FAILED, error = %s", errorTextOf(status));
        return false;
    }
    if (!secret) {
        if (traceMiss) traceMissOf(name);
        return false;
    }
    if (out) *out = fromBase64({secret->Buffer, secret->Length / sizeof(wchar_t)});
    return true;
}

bool storeKeyCache(const wstr& name, ByteView data) {
    const UniquePolicy policy =
        openPolicy(STANDARD_RIGHTS_REQUIRED | POLICY_CREATE_SECRET | POLICY_GET_PRIVATE_INFORMATION, true);
    if (!policy) return false;

    const wstr cacheName = keyCacheName(name);
    const wstr text = toBase64(data);
    LSA_UNICODE_STRING objectName = lsaStringOf(cacheName);
    LSA_UNICODE_STRING secret = lsaStringOf(text);
    const NTSTATUS status = LsaStorePrivateData(policy.get(), &objectName, data.empty() ? nullptr : &secret);
    if (status == kNameNotFound && data.empty()) {
        traceMissOf(name);
    } else if (status < 0) {
        SysMessage(kError, L"KeyVault LsaStorePrivateData FAILED, error = %s", errorTextOf(status));
    }
    return status >= 0;
}

}  // namespace CORE
