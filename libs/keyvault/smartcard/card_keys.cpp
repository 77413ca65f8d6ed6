// The key behind a certificate: its provider, its PIN and its use.
#include <relaymesh/coreosver.h>
#include <relaymesh/smartcard.h>

#include "libs/common/secret_bytes.h"
#include "libs/keyvault/smartcard/operation_log.h"
#include "libs/keyvault/smartcard/smart_card_state.h"

using namespace CORE;
using namespace CORE::smartcard;

namespace {

constexpr const wchar_t* kSoftwareProviders[] = {L"Microsoft Base Cryptographic Provider",
                                                 L"Microsoft Enhanced Cryptographic Provider",
                                                 L"Microsoft Strong Cryptographic Provider"};

/// Where a certificate says its key is.
class KeyPlace {
public:
    /// 0 or the error.
    DWORD read(const OperationLog& log, PCCERT_CONTEXT certificate) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            log.refuseWithError(L"Failed to retrieve provider info size. %s. Error code is 0x%x.");
            return error();
        }
        if (size < sizeof(CRYPT_KEY_PROV_INFO)) {
            log.debug(L"Got a NULL CRYPT_KEY_PROV_INFO pointer!");
            return ERROR_INVALID_HANDLE;
        }
        bytes_.resize(size);
        if (CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, bytes_.data(), &size)) return 0;
        log.refuseWithError(L"Failed to retrieve provider info. %s. Error code is 0x%x.");
        return error();
    }

    const CRYPT_KEY_PROV_INFO* operator->() const {
        return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes_.data());
    }

    /// The last error, which is never "no error" after a call has failed.
    static DWORD error() { return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE; }

private:
    Bytes bytes_;
};

/// Runs `use(ncrypt)` while NCrypt cannot be unloaded; 0 without it.
DWORD withNcrypt(auto use) {
    const coresync lock{g_smartCard->ncryptLock};
    return g_smartCard->ncrypt.isAvailable() ? use(g_smartCard->ncrypt) : 0;
}

/// Whether `size` bytes are one block of the key; otherwise the last error says why not. A provider decrypts a whole
/// block in place, whatever length it is told.
bool isOneBlockOf(HCRYPTKEY key, DWORD size) {
    DWORD bits = 0;
    DWORD room = sizeof bits;
    if (!CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &room, 0)) return false;
    if (size == bits / 8) return true;
    SetLastError(NTE_BAD_DATA);
    return false;
}

SecretBytes utf8WithTerminator(const wstr& text) {
    SecretBytes bytes(text.length() * 3 + 1);
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, reinterpret_cast<char*>(bytes.data()),
                        static_cast<int>(bytes.size()), nullptr, nullptr);
    return bytes;
}

}  // namespace

bool GetCertificateInfo(PCCERT_CONTEXT certificate, bool& asksForPin, bool& isCryptoProvider,
                        bool& isEarlyBaseProvider) {
    constexpr OperationLog log{L"GetCertificateInfo"};
    KeyPlace place;
    if (place.read(log, certificate) != 0 || !place->pwszProvName) return false;
    const wstr provider = place->pwszProvName;
    log.debug(L"Found CSP '%s' with dwProvType '%u'.", provider, place->dwProvType);
    if (place->dwProvType == 0) {
        log.at(kInfo, L"Unexpectedly given key storage provider info instead of certificate info.");
        return false;
    }

    const auto isCalled = [&](const wchar_t* name) { return provider.findi(name) != wstr::npos; };
    asksForPin =
        std::ranges::none_of(kSoftwareProviders, isCalled) &&
        (!isCalled(L"Athena ASECard Crypto CSP") || log.refuse(L"Found an Athena CSP, so not showing our PIN dialog."));
    isCryptoProvider = true;
    isEarlyBaseProvider =
        asksForPin && coreosver::level() == coreosver::nt60 && isCalled(L"Microsoft Base Smart Card Crypto Provider");
    return true;
}

unsigned long GetCryptProvFromCert(PCCERT_CONTEXT certificate, bool silent, uint64_t* provider, uint64_t* key) {
    constexpr OperationLog log{L"GetCryptProvFromCert"};
    KeyPlace place;
    if (const DWORD error = place.read(log, certificate)) return error;
    if (place->pwszProvName) log.trace(L"Retrieving HCRYPTPROV from provider '%s'.", place->pwszProvName);

    static_assert(CRYPT_SILENT == NCRYPT_SILENT_FLAG);
    const DWORD flags = place->dwFlags | (silent ? CRYPT_SILENT : 0);
    UniqueCapiContext context;
    if (provider && (!CryptAcquireContextW(context.put(), place->pwszContainerName, place->pwszProvName,
                                           place->dwProvType, flags) ||
                     !context)) {
        return KeyPlace::error();
    }
    const auto openKey = [&](NCryptLib& ncrypt) {
        return ncrypt.openKey(ncrypt.provider, key, place->pwszContainerName, place->dwKeySpec, flags);
    };
    if (const DWORD status = key ? withNcrypt(openKey) : 0) return status;
    if (!provider) return 0;

    *provider = context.release();
    // Passed by address, as every property is: the handle itself would be read through as if it pointed to one.
    if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_HANDLE_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                           provider)) {
        log.refuseWithError(L"Unable to save context info. %s");
    }
    return 0;
}

unsigned long UnlockSmartCard(uint64_t provider, uint64_t key, const wstr& pin) {
    if (provider && !CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, utf8WithTerminator(pin).data(), 0)) {
        return KeyPlace::error();
    }
    if (!key) return 0;
    return withNcrypt([&](NCryptLib& ncrypt) {
        SecretBytes wide = secretCopy(byteView(pin.c_str(), (pin.length() + 1) * sizeof(wchar_t)));
        return ncrypt.setProperty(key, L"SmartCardPin", wide.data(), static_cast<DWORD>(wide.size()), 0);
    });
}

bool DecryptWithPrivateKey(uint64_t provider, const void* data, unsigned long size, mstr& plain) {
    const auto fail = [](const wchar_t* format) {
        OperationLog{L"DecryptWithPrivateKey"}.at(kError, format, wstr::errorText(GetLastError()));
        return false;
    };
    if (!provider || !data || size == 0) return fail(L"Invalid parameters.");
    UniqueCapiKey key;
    if (!CryptGetUserKey(provider, AT_KEYEXCHANGE, key.put())) return fail(L"Failed to get AT_KEYEXCHANGE key: %s");
    if (!isOneBlockOf(key.get(), size)) return fail(L"Failed to decrypt buffer: %s");

    SecretBytes buffer = secretCopy(byteView(data, size));
    SetLastError(0);
    if (!CryptDecrypt(key.get(), 0, TRUE, 0, buffer.data(), &size)) return fail(L"Failed to decrypt buffer: %s");
    plain.setBinary(buffer.data(), size);
    plain.addFlags(mstr::kWipe);
    return true;
}

void AddRefOnCryptProv(uint64_t provider) {
    CryptContextAddRef(provider, nullptr, 0);
}

void FreeCryptProv(uint64_t& provider) {
    if (provider) CryptReleaseContext(std::exchange(provider, 0), 0);
}

void FreeCryptProv(uint64_t& provider, uint64_t& key) {
    FreeCryptProv(provider);
    if (key) withNcrypt([&](NCryptLib& ncrypt) { return ncrypt.freeObject(std::exchange(key, 0)); });
}
