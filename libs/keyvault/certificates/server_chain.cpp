#include "libs/keyvault/certificates/server_chain.h"

#include <relaymesh/product.h>

#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr const char* kServerUsages[] = {szOID_PKIX_KP_SERVER_AUTH, szOID_SERVER_GATED_CRYPTO, szOID_SGC_NETSCAPE};

/// What a policy check passes over.
struct Waivers {
    DWORD policyFlags = 0;
    DWORD sslChecks = 0;
};

/// Revocation, an unknown authority, the usage and the date.
constexpr Waivers kAllButTheName{.policyFlags = 0xFFFF, .sslChecks = 0x80 | 0x100 | 0x200 | 0x2000};

wstr securitySetting(const wchar_t* name, const wchar_t* fallback) {
    return wstr::readRegistryPolicyOverride((productRegPath() << L"\\Security\\" << name).c_str(), fallback);
}

DWORD revocationScope() {
    switch (securitySetting(L"CertificateRevocationCheckType", L"4").toUInt()) {
        case 1: return 0;
        case 2: return CERT_CHAIN_REVOCATION_CHECK_END_CERT;
        case 3: return CERT_CHAIN_REVOCATION_CHECK_CHAIN;
        default: return CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    }
}

bool buildChain(PCCERT_CONTEXT certificate, UniqueCertChain& chain) {
    CERT_CHAIN_PARA parameters = serverChainParameters();
    parameters.dwUrlRetrievalTimeout = securitySetting(L"CertificateRevocationCheckTimeout", L"0").toUInt();

    DWORD flags = CERT_CHAIN_CACHE_END_CERT | revocationScope();
    if (parameters.dwUrlRetrievalTimeout != 0) flags |= CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    if (securitySetting(L"CertificateRevocationCheckCacheOnly", L"false").toBool()) {
        flags |= CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    }
    return CertGetCertificateChain(g_certificates->chainEngine.get(), certificate, nullptr,
                                   g_certificates->clientStore.get(), &parameters, flags, nullptr, chain.put());
}

bool checkPolicy(PCCERT_CHAIN_CONTEXT chain, const wstr& hostname, Waivers waivers, CERT_CHAIN_POLICY_STATUS& status) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{.cbSize = sizeof ssl,
                                         .dwAuthType = AUTHTYPE_SERVER,
                                         .fdwChecks = waivers.sslChecks,
                                         .pwszServerName = const_cast<wchar_t*>(hostname.c_str())};
    CERT_CHAIN_POLICY_PARA policy{sizeof policy, waivers.policyFlags, &ssl};
    status = {.cbSize = sizeof status};
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
}

}  // namespace

CERT_CHAIN_PARA serverChainParameters() {
    return {.cbSize = sizeof(CERT_CHAIN_PARA),
            .RequestedUsage = {USAGE_MATCH_TYPE_OR, {std::size(kServerUsages), const_cast<char**>(kServerUsages)}}};
}

bool VerifyCertificateChain(const wstr& hostname, PCCERT_CONTEXT certificate, PropertyBag& response) {
    UniqueCertChain chain;
    if (!buildChain(certificate, chain)) {
        logLastError(kDebug, L"certificate build chain error = %s");
        response.setInt(L"PolicyErrorCode", CERT_E_CHAINING);
        response.set(L"ChainReasons", L"partialChain");
        response.set(L"Result", L"FAIL");
        return true;
    }

    CERT_CHAIN_POLICY_STATUS status;
    if (!checkPolicy(chain.get(), hostname, {}, status)) {
        logLastError(kDebug, L"certificate verify chain error = %s");
        return refuse(response, L"certificate verify chain error");
    }

    // The policy tells only its first objection. The others show in the chain's status, but a wrong name would not.
    if (status.dwError != 0 && status.dwError != static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        CERT_CHAIN_POLICY_STATUS remaining;
        if (checkPolicy(chain.get(), hostname, kAllButTheName, remaining) && remaining.dwError != 0) status = remaining;
    }
    SetChainResult(*chain.get(), status, response);
    return true;
}

}  // namespace CORE
