// Wine looks for a certificate's key only in the user's key set and knows no storage providers. This opens the
// container that the certificate names. Nothing is really cached: the caller is always told to free the handle.
#include "wine/certificates/key_storage.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

using namespace CORE;

/// A key of a CryptoAPI provider is reached through the software storage provider, as on Windows.
bool openThroughNcrypt(const CRYPT_KEY_PROV_INFO& place, bool cached, NCRYPT_KEY_HANDLE& key) {
    UniqueNcrypt provider;
    SECURITY_STATUS status =
        NCryptOpenStorageProvider(provider.put(), place.dwProvType == 0 ? place.pwszProvName : nullptr, 0);
    if (status == ERROR_SUCCESS) {
        const DWORD flags = place.dwFlags & (NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG);
        status = NCryptOpenKey(provider.get(), &key, place.pwszContainerName, 0, flags);
    }
    if (status == ERROR_SUCCESS) storageKeyOf(key)->cachedByCertificate = cached;
    SetLastError(status);
    return status == ERROR_SUCCESS;
}

bool openThroughCapi(const CRYPT_KEY_PROV_INFO& place, HCRYPTPROV& context) {
    if (place.dwProvType == 0) {
        SetLastError(NTE_BAD_PROV_TYPE);
        return false;
    }
    return CryptAcquireContextW(&context, place.pwszContainerName, place.pwszProvName, place.dwProvType,
                                place.dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT));
}

BOOL WINAPI acquirePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* handle,
                              DWORD* keySpec, BOOL* callerFrees) {
    *handle = 0;
    if (callerFrees) *callerFrees = FALSE;

    DWORD size = 0;
    CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
    Bytes property(size);
    if (!size || !CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, property.data(), &size)) {
        SetLastError(CRYPT_E_NO_KEY_PROPERTY);
        return FALSE;
    }
    const auto& place = *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.data());

    // Where CryptoAPI would do, NCrypt is taken all the same if the caller allows it: it holds no container open.
    const bool ncrypt = flags & CRYPT_ACQUIRE_NCRYPT_KEY_FLAGS_MASK;
    const bool cached = flags & CRYPT_ACQUIRE_CACHE_FLAG;
    if (!(ncrypt ? openThroughNcrypt(place, cached, *handle) : openThroughCapi(place, *handle))) return FALSE;
    if (keySpec) *keySpec = ncrypt ? CERT_NCRYPT_KEY_SPEC : place.dwKeySpec;
    if (callerFrees) *callerFrees = TRUE;
    return TRUE;
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CryptAcquireCertificatePrivateKey, standin::acquirePrivateKey);
