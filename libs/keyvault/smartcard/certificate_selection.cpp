// Choosing the logon certificate among those of the user's personal store.
#include <vector>

#include "libs/common/modules.h"
#include "libs/keyvault/smartcard/logon_certificate.h"
#include "libs/keyvault/smartcard/operation_log.h"
#include "libs/keyvault/smartcard/selection_dialog.h"
#include "libs/keyvault/smartcard/smart_card_state.h"

using namespace CORE;
using namespace CORE::smartcard;

constinit ProcessWide<SmartCardState> CORE::smartcard::g_smartCard;

namespace {

using Stores = std::vector<UniqueCertStore>;
using Certificates = std::vector<UniqueCertificate>;

constexpr OperationLog kEnumerating{L"EnumerateLocalCertificates"};
constexpr OperationLog kSelecting{L"GetCertificate"};

BOOL WINAPI addPhysicalStore(const void*, DWORD, LPCWSTR, PCERT_PHYSICAL_STORE_INFO info, void*, void* stores) {
    UniqueCertStore store{CertOpenStore(info->pszOpenStoreProvider, info->dwOpenEncodingType, 0, info->dwOpenFlags,
                                        info->OpenParameters.pbData)};
    if (store) static_cast<Stores*>(stores)->push_back(std::move(store));
    return TRUE;
}

Stores personalStores() {
    Stores stores;
    if (UniqueCertStore system{CertOpenSystemStoreW(0, L"MY")}) {
        stores.push_back(std::move(system));
    } else {
        kEnumerating.at(kError, L"Unable to open \"My\" system store.");
    }
    CertEnumPhysicalStore(L"MY", CERT_SYSTEM_STORE_CURRENT_USER, &stores, addPhysicalStore);
    return stores;
}

bool holds(const Certificates& certificates, PCCERT_CONTEXT wanted) {
    return std::ranges::any_of(certificates, [&](const UniqueCertificate& held) {
        return held->dwCertEncodingType == wanted->dwCertEncodingType &&
               CertCompareCertificate(wanted->dwCertEncodingType, held->pCertInfo, wanted->pCertInfo);
    });
}

Certificates EnumerateLocalCertificates(const CertificateFilter& filter) {
    Certificates found;
    for (const UniqueCertStore& store : personalStores()) {
        for (PCCERT_CONTEXT certificate{}; (certificate = CertEnumCertificatesInStore(store.get(), certificate));) {
            if (credentialPolicy(L"FilterDuplicateCertificates", L"1") && holds(found, certificate)) {
                kEnumerating.debug(L"Cert is already in list. Skipping cert.");
            } else if (IsValidCertificate(certificate, filter)) {
                found.emplace_back(CertDuplicateCertificateContext(certificate));
            }
        }
    }
    return found;
}

/// None when the user cancels or the dialog cannot be shown.
UniqueCertificate askUser(const Certificates& offered, HWND parent) {
    const UniqueModule library{LoadLibraryExW(L"CryptDlg.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
    if (!library) return {};
    const auto select = entryOf<CertSelectCertificateFunction>(library.get(), "CertSelectCertificateW");
    const UniqueCertStore store{
        CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, {})};
    if (!select || !store) return {};
    for (const UniqueCertificate& certificate : offered) {
        CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_NEW, nullptr);
    }

    HCERTSTORE stores[] = {store.get()};
    PCCERT_CONTEXT chosen = nullptr;
    CERT_SELECT_STRUCT_W selection{.dwSize = sizeof selection,
                                   .hwndParent = parent,
                                   .cCertStore = 1,
                                   .arrayCertStore = stores,
                                   .cCertContext = 1,
                                   .arrayCertContext = &chosen};
    return UniqueCertificate{select(&selection) ? chosen : nullptr};
}

UniqueCertificate choose(Certificates found, bool silent, HWND parent) {
    if (found.empty()) {
        kSelecting.debug(L"No certificates found.");
    } else if (found.size() == 1) {
        kSelecting.debug(L"Found 1 certificate.");
        return std::move(found.front());
    } else if (silent) {
        kSelecting.debug(
            L"Found multiple certificates but we are in silent mode. As a result, bypassing certificate "
            L"authentication.");
    } else {
        kSelecting.debug(L"Found multiple certificates. Querying user.");
        return askUser(found, parent);
    }
    return {};
}

void logFilter(const wchar_t* format, const wstr& value) {
    if (!value.empty()) kSelecting.debug(format, value);
}

}  // namespace

bool GetCertificate(const corestrvec<wchar_t>& issuers, const wstr& userPrincipalName, const wstr& subject,
                    const wstr& thumbprint, bool silent, HWND parent, PCCERT_CONTEXT* certificate) {
    if (!certificate) return false;
    *certificate = nullptr;
    if (!CryptSetProvParam(0, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&parent), 0)) {
        kSelecting.refuseWithError(L"Unable to set our dialog as the parent window. %s. Error code was 0x%x.");
    }
    logFilter(L"Only using certs from issuers: '%s'", issuers.join(L';'));
    logFilter(L"Only using certs with user principal name '%s'.", userPrincipalName);
    logFilter(L"Only using certs with subject name '%s'.", subject);
    logFilter(L"Only using certs with thumbprint '%s'.", thumbprint);

    CertificateFilter filter{.subject = subject, .thumbprint = thumbprint, .issuers = issuers};
    if (!userPrincipalName.empty()) filter.userPrincipalNames.push_back(userPrincipalName);
    UniqueCertificate chosen = choose(EnumerateLocalCertificates(filter), silent, parent);
    if (!chosen) return false;
    kSelecting.debug(L"User selected cert with subject name '%s' and user principal name '%s'.",
                     GetCertSubjectName(chosen.get()), GetCertUserPrincipalName(chosen.get()));

    const coresync lock{g_smartCard->smartCardLock};
    g_smartCard->lastSelectedCertificate.reset(CertDuplicateCertificateContext(chosen.get()));
    *certificate = chosen.release();
    return true;
}

void FreeCertificate(PCCERT_CONTEXT certificate) {
    CertFreeCertificateContext(certificate);
}
