#include "libs/keyvault/smartcard/logon_certificate.h"

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"
#include "libs/keyvault/smartcard/operation_log.h"

namespace CORE::smartcard {
namespace {

constexpr OperationLog kLog{L"IsValidCertificate"};
constexpr DWORD kUrlTimeoutMs = 100;

bool lists(const corestrvec<wchar_t>& names, const wstr& name) {
    return std::ranges::any_of(names, [&](const wstr& listed) { return listed.equalsi(name); });
}

bool hasWantedNames(PCCERT_CONTEXT certificate, const CertificateFilter& filter) {
    const wstr principal = GetCertUserPrincipalName(certificate);
    const wstr subject = GetCertSubjectName(certificate);
    if (principal.empty() && subject.empty()) {
        return kLog.refuse(L"Cert has no subject name or subject alt name. Skipping cert.");
    }
    kLog.debug(L"Found cert with subject name '%s' and user principal name '%s'.", subject, principal);

    if (!filter.subject.empty() && filter.subject.view() != subject.view()) {
        return kLog.refuse(L"Cert's subject name '%s' doesn't match desired subject name of '%s'. Skipping cert.",
                           subject, filter.subject);
    }
    return filter.userPrincipalNames.empty() || lists(filter.userPrincipalNames, principal) ||
           kLog.refuse(L"Cert's user principal name doesn't match any specified user principal name. Skipping cert.");
}

bool hasThumbprint(PCCERT_CONTEXT certificate, const wstr& wanted) {
    const wstr thumbprint = GetSHA1ThumbPrint(certificate);
    return thumbprint.view() == wanted.view() ||
           kLog.refuse(L"Cert's thumbprint '%s' doesn't match desired thumbprint of '%s'. Skipping cert.", thumbprint,
                       wanted);
}

bool isInDate(const CERT_INFO& info) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (CompareFileTime(&now, &info.NotBefore) < 0) return kLog.refuse(L"Certificate is not valid yet. Skipping cert.");
    return CompareFileTime(&now, &info.NotAfter) <= 0 || kLog.refuse(L"Certificate is expired. Skipping cert.");
}

bool isForSigning(PCCERT_CONTEXT certificate) {
    kLog.trace(L"Calling CertGetIntendedKeyUsage.");
    BYTE usage[4]{};
    SetLastError(0);
    if (!CertGetIntendedKeyUsage(certificate->dwCertEncodingType, certificate->pCertInfo, usage, sizeof usage)) {
        return GetLastError() == 0
                   ? kLog.refuse(L"Cert has no intended key usage. Skipping cert.")
                   : kLog.refuseWithError(L"Unable to retrieve key usage. %s. Error code is '0x%x'. Skipping cert.");
    }
    kLog.trace(L"CertGetIntendedKeyUsage succeeded.");
    return (usage[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) ||
           kLog.refuse(L"Cert does not have Digital Signature key usage. Skipping cert.");
}

bool isForLogon(PCCERT_CONTEXT certificate) {
    kLog.trace(L"Calling CertGetEnhancedKeyUsage to get eku size.");
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size) || size == 0) {
        return kLog.refuseWithError(L"Could not retrieve EKU size. %s. Error code is '0x%x'. Skipping cert.");
    }
    kLog.trace(L"Calling CertGetEnhancedKeyUsage to get eku data.");
    Bytes buffer(size);
    auto* const usages = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
    if (!CertGetEnhancedKeyUsage(certificate, 0, usages, &size)) {
        return kLog.refuseWithError(L"Could not retrieve EKU buffer. %s. Error code is '0x%x'. Skipping cert.");
    }
    kLog.trace(L"CertGetEnhancedKeyUsage succeeded.");

    const auto logsOn = [](std::string_view usage) {
        return usage == szOID_KP_SMARTCARD_LOGON || usage == szOID_PKIX_KP_CLIENT_AUTH;
    };
    return std::ranges::any_of(std::span{usages->rgpszUsageIdentifier, usages->cUsageIdentifier}, logsOn) ||
           kLog.refuse(
               L"Cert does not have Smart Card Logon or Client Authentication enhanced key usage. Skipping cert.");
}

bool chainNamesIssuer(const CERT_CHAIN_CONTEXT& chain, const corestrvec<wchar_t>& issuers) {
    kLog.debug(L"Got certificate chain. Inspecting it for a valid issuer.");
    for (const CERT_SIMPLE_CHAIN* simple : std::span{chain.rgpChain, chain.cChain}) {
        for (const CERT_CHAIN_ELEMENT* element : std::span{simple->rgpElement, simple->cElement}) {
            const wstr issuer = GetCertIssuerName(element->pCertContext);
            kLog.trace(L"Found issuer '%s' in certificate's chain.", issuer);
            if (!lists(issuers, issuer)) continue;
            kLog.debug(L"Cert contains a valid issuer in its chain. Adding cert to list.");
            return true;
        }
    }
    return false;
}

bool hasIssuer(PCCERT_CONTEXT certificate, const corestrvec<wchar_t>& issuers) {
    kLog.trace(L"Calling CertGetCertificateChain.");
    CERT_CHAIN_PARA parameters{.cbSize = sizeof parameters, .dwUrlRetrievalTimeout = kUrlTimeoutMs};
    UniqueCertChain chain;
    CertGetCertificateChain(nullptr, certificate, nullptr, nullptr, &parameters, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                            nullptr, chain.put());
    kLog.trace(L"Finished calling CertGetCertificateChain.");

    if (chain) {
        if (chainNamesIssuer(*chain.get(), issuers)) return true;
    } else {
        kLog.debug(L"Couldn't get certificate chain. Checking certificate's issuer instead.");
        const wstr issuer = GetCertIssuerName(certificate);
        if (issuer.empty()) return kLog.refuse(L"Cert has no issuer name. Skipping cert.");
        if (lists(issuers, issuer)) {
            kLog.debug(L"Cert matches a valid issuer. Adding cert to list.");
            return true;
        }
    }
    return kLog.refuse(L"Cert didn't match a valid issuer. Skipping cert.");
}

}  // namespace

bool credentialPolicy(const wchar_t* name, const wchar_t* fallback) {
    const wstr key = L"HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider\\";
    return wstr::readRegistry(key + name, fallback).toBool();
}

bool IsValidCertificate(PCCERT_CONTEXT certificate, const CertificateFilter& filter) {
    return hasWantedNames(certificate, filter) &&
           (filter.thumbprint.empty() || hasThumbprint(certificate, filter.thumbprint)) &&
           (credentialPolicy(L"AllowTimeInvalidCertificates", L"0") || isInDate(*certificate->pCertInfo)) &&
           isForSigning(certificate) &&
           (credentialPolicy(L"AllowCertificatesWithNoEKU", L"0") || isForLogon(certificate)) &&
           (filter.issuers.empty() || hasIssuer(certificate, filter.issuers));
}

}  // namespace CORE::smartcard
