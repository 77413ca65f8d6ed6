#include "libs/keyvault/certificates/certificate_filter.h"

#include "libs/keyvault/certificates/store_access.h"
#include "security/tls/cert_name.h"

namespace CORE {
namespace {

constexpr DWORD kUsageBufferSize = 4096;

bool sameName(const wstr& found, const wstr& wanted) {
    return !found.empty() && found == wanted;
}

bool isIssuedByOneOf(PCCERT_CONTEXT certificate, const corestrvec<wchar_t>& issuers) {
    const wstr issuer = normalizeCertName(issuerTextOf(certificate));
    return std::ranges::any_of(issuers, [&](const wstr& wanted) { return sameName(issuer, wanted); });
}

/// A certificate that names no usage at all has none.
bool hasUsage(PCCERT_CONTEXT certificate, const mstr& wanted) {
    Bytes buffer(kUsageBufferSize);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
    DWORD size = kUsageBufferSize;
    if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) {
        return logLastError(kDebug, L"CertGetEnhancedKeyUsage FAILED, error = %s");
    }
    return std::ranges::any_of(std::span{usage->rgpszUsageIdentifier, usage->cUsageIdentifier},
                               [&](const char* identifier) { return wanted == identifier; });
}

}  // namespace

const wchar_t* CertificateFilter::objectionTo(PCCERT_CONTEXT certificate) const {
    if (!friendlyName.empty()) {
        return sameName(friendlyNameOf(certificate), friendlyName) ? nullptr : L"Skip on non-matching fiendly name";
    }
    if (!subjectName.empty() && !sameName(simpleNameOf(certificate), subjectName)) return L"Skip on subject name";
    if (!issuerNames.empty() && !isIssuedByOneOf(certificate, issuerNames)) return L"Skip on issuer name";
    if (!serialNumber.empty() && !std::ranges::equal(serialNumberOf(certificate), serialNumber)) {
        return L"Skip on serial number";
    }
    if (!intendedUse.empty() && !hasUsage(certificate, intendedUse)) return L"Skip on intended use";
    return nullptr;
}

}  // namespace CORE
