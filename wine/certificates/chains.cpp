// Certificate chains. Wine builds them soundly, but it confuses the kinds of revocation status, and its SSL policy
// passes partial chains and issuers that are no authority.
#include <span>

#include "libs/common/crypto_handles.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

using namespace CORE;

// Corrects two results of the platform's chain functions. getChain has the real function build a
// chain without revocation checks, then walks its elements and ORs the status bits it finds into
// element, simple chain and chain. verifyPolicy reads those bits later, ranks them by two tables
// and merges the result with the real function's verdict on the host name. Only the first simple
// chain, rgpChain[0], is considered in both steps.
constexpr wchar_t kCrypt32[] = L"crypt32.dll";
constexpr DWORD kEncoding = X509_ASN_ENCODING;

// ---- Revocation ----

constexpr DWORD kRevocationScopes = CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                    CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
// Both bits go together, so firstError picks CRYPT_E_REVOCATION_OFFLINE, which comes first in
// kLesserRules. The unknown bit alone gives CRYPT_E_NO_REVOCATION_CHECK.
constexpr DWORD kOffline = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

/// What the current lists that `issuer` signed say, as far as they are installed in the store "CA".
DWORD statusByInstalledLists(PCCERT_CONTEXT certificate, PCCERT_CONTEXT issuer) {
    // If the store does not open, the loop below is skipped and the status stays unknown.
    const UniqueCertStore store{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"CA")};
    bool known = false, revoked = false;
    // CertEnumCRLsInStore frees the list passed in, so the loop runs to the end even after a hit.
    // Leaving it early would leak the current list.
    for (PCCRL_CONTEXT list = nullptr; store && (list = CertEnumCRLsInStore(store.get(), list));) {
        // A list counts only if it is current and its signature fits the issuer's key. The store
        // may hold lists of other authorities, and these fail the signature check.
        if (CertVerifyCRLTimeValidity(nullptr, list->pCrlInfo) != 0 ||
            !CryptVerifyCertificateSignature(0, kEncoding, list->pbCrlEncoded, list->cbCrlEncoded,
                                             &issuer->pCertInfo->SubjectPublicKeyInfo)) {
            continue;
        }
        PCRL_ENTRY entry = nullptr;
        known = true;
        // The call also succeeds when the certificate is not on the list. Only a non-null entry
        // means revoked.
        revoked |= CertFindCertificateInCRL(certificate, list, 0, nullptr, &entry) && entry;
    }
    // One list with an entry outweighs others without. A result of 0 means that at least one
    // usable list exists and none names the certificate.
    return revoked ? CERT_TRUST_IS_REVOKED : known ? 0 : CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
}

DWORD revocationStatus(PCCERT_CONTEXT certificate, PCCERT_CONTEXT issuer, DWORD chainFlags) {
    const DWORD installed = statusByInstalledLists(certificate, issuer);
    const CERT_INFO& info = *certificate->pCertInfo;
    const bool published = CertFindExtension(szOID_CRL_DIST_POINTS, info.cExtension, info.rgExtension);
    // An installed list settles the matter without a further query. Without a distribution point
    // there is nowhere to ask, so the status stays unknown rather than offline.
    if (installed != CERT_TRUST_REVOCATION_STATUS_UNKNOWN || !published) return installed;
    if (chainFlags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) return kOffline;

    void* subjects[] = {const_cast<CERT_CONTEXT*>(certificate)};
    CERT_REVOCATION_PARA parameters{.cbSize = sizeof parameters, .pIssuerCert = issuer};
    CERT_REVOCATION_STATUS status{.cbSize = sizeof status};
    if (CertVerifyRevocation(kEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, subjects, 0, &parameters, &status)) return 0;
    // Any failure other than a definite revocation counts as offline, so that a policy may still
    // waive it.
    return status.dwError == static_cast<DWORD>(CRYPT_E_REVOKED) ? CERT_TRUST_IS_REVOKED : kOffline;
}

void checkRevocation(CERT_CHAIN_CONTEXT& chain, DWORD flags) {
    CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
    const std::span elements{simple.rgpElement, simple.cElement};
    const bool rooted = !(chain.TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN);
    // Element 0 is the end certificate, so a count of 1 checks that one alone.
    const size_t count = flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT ? 1 : elements.size();

    for (size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == elements.size();
        if (last && rooted && (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) break;
        // Each certificate is checked against the next one as its issuer, and a root against
        // itself. With three rooted elements, 0 is checked against 1, 1 against 2 and 2 against 2,
        // unless the root is excluded. The last element of a partial chain has no issuer to check
        // with.
        const DWORD status = last && !rooted ? CERT_TRUST_REVOCATION_STATUS_UNKNOWN
                                             : revocationStatus(elements[i]->pCertContext,
                                                                elements[last ? i : i + 1]->pCertContext, flags);
        elements[i]->TrustStatus.dwErrorStatus |= status;
        simple.TrustStatus.dwErrorStatus |= status;
        chain.TrustStatus.dwErrorStatus |= status;
    }
}

BOOL WINAPI getChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, FILETIME* time, HCERTSTORE additional,
                     CERT_CHAIN_PARA* parameters, DWORD flags, void* reserved, PCCERT_CHAIN_CONTEXT* chain) {
    const auto real = RMX_REAL(kCrypt32, CertGetCertificateChain);
    // The scopes are masked out so that the real function sets no revocation bits of its own.
    // checkRevocation then gets the unmasked flags.
    if (!real(engine, certificate, time, additional, parameters, flags & ~kRevocationScopes, reserved, chain)) {
        return FALSE;
    }
    if (flags & kRevocationScopes) checkRevocation(const_cast<CERT_CHAIN_CONTEXT&>(**chain), flags);
    return TRUE;
}

// ---- The SSL policy ----

struct PolicyRule {
    DWORD status;
    HRESULT error;
    // With 0 here, no flag can waive the rule.
    DWORD waivedBy;  ///< policy flags
};

/// The gravest comes first. A wrong host name ranks between the two tables.
constexpr PolicyRule kRules[] = {
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, 0},
    {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, 0},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
    {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
    {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING, 0},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG},
    {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS,
     CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL,
     CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG},
};
constexpr PolicyRule kLesserRules[] = {
    {CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS},
};

DWORD firstError(std::span<const PolicyRule> rules, const CERT_CHAIN_CONTEXT& chain, DWORD flags) {
    // Bits of the chain and of its elements are merged, so a fault noted on a single element
    // counts too.
    DWORD status = chain.TrustStatus.dwErrorStatus;
    for (const auto* element : std::span{chain.rgpChain[0]->rgpElement, chain.rgpChain[0]->cElement}) {
        status |= element->TrustStatus.dwErrorStatus;
    }
    for (const PolicyRule& rule : rules) {
        if ((status & rule.status) && !(flags & rule.waivedBy)) return rule.error;
    }
    return 0;
}

BOOL WINAPI verifyPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain, CERT_CHAIN_POLICY_PARA* parameters,
                         CERT_CHAIN_POLICY_STATUS* status) {
    const auto real = RMX_REAL(kCrypt32, CertVerifyCertificateChainPolicy);
    // CERT_CHAIN_POLICY_SSL is a small number cast to a pointer, so comparing pointers is enough
    // and no string is read.
    if (policy != CERT_CHAIN_POLICY_SSL) return real(policy, chain, parameters, status);

    // Shown a flawless chain, Wine judges the host name alone.
    CERT_CHAIN_CONTEXT flawless = *chain;
    // The copy is shallow: clearing its own status leaves the caller's chain unchanged, though
    // both share the elements.
    flawless.TrustStatus.dwErrorStatus = 0;
    if (!real(policy, &flawless, parameters, status)) return FALSE;

    const DWORD flags = parameters ? parameters->dwFlags : 0;
    // A grave error replaces a host name error, while a lesser one is used only if there is no
    // error yet. An expired certificate with a wrong name thus gives CERT_E_EXPIRED, and a wrong
    // name with offline revocation keeps the name error.
    if (const DWORD error = firstError(kRules, *chain, flags)) status->dwError = error;
    if (!status->dwError) status->dwError = firstError(kLesserRules, *chain, flags);
    return TRUE;
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CertGetCertificateChain, standin::getChain);
RMX_REPLACE(CertVerifyCertificateChainPolicy, standin::verifyPolicy);
