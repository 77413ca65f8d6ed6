// Certificate stores. Wine writes a store to the registry only when its last reference goes, and not at all for a
// changed property; Windows writes each change at once.
#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"
#include "libs/common/last_error_keeper.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

using namespace CORE;

constexpr wchar_t kCrypt32[] = L"crypt32.dll";

/// Passes on the result of a change. A store in memory refuses the commit, and needs none.
BOOL committed(BOOL changed, HCERTSTORE store) {
    const LastErrorKeeper keeper;
    if (changed && store) CertControlStore(store, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
    return changed;
}

BOOL WINAPI addCertificate(HCERTSTORE store, PCCERT_CONTEXT certificate, DWORD disposition, PCCERT_CONTEXT* stored) {
    const auto real = RMX_REAL(kCrypt32, CertAddCertificateContextToStore);
    return committed(real(store, certificate, disposition, stored), store);
}

BOOL WINAPI deleteCertificate(PCCERT_CONTEXT certificate) {
    const UniqueCertStore store{certificate ? CertDuplicateStore(certificate->hCertStore) : nullptr};
    return committed(RMX_REAL(kCrypt32, CertDeleteCertificateFromStore)(certificate), store.get());
}

BOOL WINAPI setProperty(PCCERT_CONTEXT certificate, DWORD id, DWORD flags, const void* value) {
    const auto real = RMX_REAL(kCrypt32, CertSetCertificateContextProperty);
    return committed(real(certificate, id, flags, value), certificate->hCertStore);
}

bool sameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return std::ranges::equal(ByteView{a->pbCertEncoded, a->cbCertEncoded},
                              ByteView{b->pbCertEncoded, b->cbCertEncoded});
}

/// Wine takes any certificate with the same issuer and serial number for the existing one, and anybody can make that.
PCCERT_CONTEXT WINAPI findCertificate(HCERTSTORE store, DWORD encoding, DWORD flags, DWORD kind, const void* wanted,
                                      PCCERT_CONTEXT previous) {
    PCCERT_CONTEXT found = previous;
    do {
        found = RMX_REAL(kCrypt32, CertFindCertificateInStore)(store, encoding, flags, kind, wanted, found);
    } while (found && kind == CERT_FIND_EXISTING && !sameEncoding(found, static_cast<PCCERT_CONTEXT>(wanted)));
    return found;
}

/// Each system store has one physical store: its key in the registry.
BOOL WINAPI enumPhysicalStores(const void* systemStore, DWORD flags, void* argument,
                               PFN_CERT_ENUM_PHYSICAL_STORE visit) {
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    const auto* name = static_cast<const wchar_t*>(systemStore);
    CERT_PHYSICAL_STORE_INFO info{.cbSize = sizeof info,
                                  .pszOpenStoreProvider = const_cast<char*>(sz_CERT_STORE_PROV_SYSTEM_REGISTRY_W),
                                  .dwOpenFlags = location,
                                  .OpenParameters = {static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t)),
                                                     reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name))},
                                  .dwFlags = CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG};
    return visit(systemStore, location | CERT_PHYSICAL_STORE_PREDEFINED_ENUM_FLAG, CERT_PHYSICAL_STORE_DEFAULT_NAME,
                 &info, nullptr, argument);
}

/// Wine reports a self-signed certificate as such only when it is in the store.
PCCERT_CONTEXT WINAPI getIssuer(HCERTSTORE store, PCCERT_CONTEXT subject, PCCERT_CONTEXT previous, DWORD* checks) {
    CERT_INFO& info = *subject->pCertInfo;
    if (!CertCompareCertificateName(subject->dwCertEncodingType, &info.Subject, &info.Issuer)) {
        return RMX_REAL(L"crypt32.dll", CertGetIssuerCertificateFromStore)(store, subject, previous, checks);
    }
    CertFreeCertificateContext(previous);
    SetLastError(CRYPT_E_SELF_SIGNED);
    return nullptr;
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CertAddCertificateContextToStore, standin::addCertificate);
RMX_REPLACE(CertDeleteCertificateFromStore, standin::deleteCertificate);
RMX_REPLACE(CertSetCertificateContextProperty, standin::setProperty);
RMX_REPLACE(CertFindCertificateInStore, standin::findCertificate);
RMX_REPLACE(CertGetIssuerCertificateFromStore, standin::getIssuer);
RMX_REPLACE(CertEnumPhysicalStore, standin::enumPhysicalStores);
