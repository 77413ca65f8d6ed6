#include "libs/keyvault/certificates/store_access.h"

#include "libs/common/last_error_text.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "security/tls/cert_name.h"

namespace CORE {
namespace {

/// Empty for a certificate that names no key.
wstr containerOf(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    Bytes property(size);
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, property.data(), &size)) return {};
    const wchar_t* name = ByteReader{property}.littleEndian<CRYPT_KEY_PROV_INFO>().pwszContainerName;
    return name ? name : L"";
}

SECURITY_STATUS deleteKeyOf(PCCERT_CONTEXT certificate) {
    // Not the cached handle: deleting frees it, and the certificate would free it again.
    constexpr DWORD kFlags = CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
    UniqueNcrypt key;
    DWORD keySpec = 0;
    BOOL ours = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, kFlags, nullptr, key.put(), &keySpec, &ours)) {
        return ERROR_SUCCESS;
    }
    const SECURITY_STATUS status = NCryptDeleteKey(key.get(), 0);
    if (ntOk(status, "NCryptDeleteKey(handle, 0)") || !ours) static_cast<void>(key.release());
    return status;
}

}  // namespace

wstr storeNameIn(const PropertyBag& request) {
    return request.get(L"storeName", L"MY");
}

UniqueCertStore openMachineStore(const wchar_t* name, StoreAccess access, PropertyBag& response) {
    UniqueCertStore store = openMachineStore(name, access);
    if (!store) {
        const wstr error = lastErrorText();
        SysMessage(kError, L"KeyVault CertOpenStore FAILED for store=%s, error=%s", name, error);
        response.setError(L"Failed to create server cert store");
    }
    return store;
}

bool nextCertificate(HCERTSTORE store, UniqueCertificate& certificate) {
    certificate.reset(CertEnumCertificatesInStore(store, certificate.release()));
    return static_cast<bool>(certificate);
}

UniqueCertificate decodeCertificate(ByteView der) {
    return UniqueCertificate{CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), sizeOf(der))};
}

wstr friendlyNameOf(PCCERT_CONTEXT certificate) {
    return displayName(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE);
}

wstr simpleNameOf(PCCERT_CONTEXT certificate) {
    return displayName(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE);
}

wstr issuerTextOf(PCCERT_CONTEXT certificate) {
    return certNameText(certificate->pCertInfo->Issuer);
}

bool giveFriendlyName(PCCERT_CONTEXT certificate, const wstr& name) {
    const ByteView bytes = byteView(name.c_str(), (name.length() + 1) * sizeof(wchar_t));
    const CRYPT_DATA_BLOB value{sizeOf(bytes), inputOf(bytes)};
    return CertSetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, 0, &value);
}

bool storeUsesContainer(HCERTSTORE store, const wstr& container, PCCERT_CONTEXT except) {
    for (UniqueCertificate each; nextCertificate(store, each);) {
        if (except && std::ranges::equal(encodingOf(each.get()), encodingOf(except))) continue;
        if (containerOf(each.get()).equalsi(container)) return true;
    }
    return false;
}

bool anyStoreUsesContainer(const wstr& container) {
    std::vector<wstr> names;
    const auto collect = [](const void* name, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* list) noexcept -> BOOL {
        static_cast<std::vector<wstr>*>(list)->emplace_back(static_cast<const wchar_t*>(name));
        return TRUE;
    };
    CertEnumSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, nullptr, &names, collect);
    return std::ranges::any_of(names, [&](const wstr& name) {
        const UniqueCertStore store = openMachineStore(name.c_str(), StoreAccess::Read);
        return store && storeUsesContainer(store.get(), container);
    });
}

bool deleteCertificateAndKey(UniqueCertificate certificate) {
    const wstr container = containerOf(certificate.get());
    const bool shared = !container.empty() && storeUsesContainer(certificate->hCertStore, container, certificate.get());
    DWORD error = shared ? ERROR_SUCCESS : deleteKeyOf(certificate.get());

    const bool deleted = CertDeleteCertificateFromStore(certificate.release());
    if (!deleted) {
        error = GetLastError();
        core_sys_error_log(kKeyVaultTag, "CertDeleteCertificateFromStore(pCertContext)", error);
    }
    SetLastError(error);
    return deleted && error == ERROR_SUCCESS;
}

bool logLastError(SysMessageType level, const wchar_t* format) {
    SysMessage(level, format, lastErrorText());
    return false;
}

}  // namespace CORE
