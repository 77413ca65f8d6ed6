#include "libs/keyvault/certificates/certificate_state.h"

#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

/// Up to and including hExclusiveTrustedPeople: the form that every supported system knows.
constexpr DWORD kEngineConfigSize = 80;
static_assert(sizeof(CERT_CHAIN_ENGINE_CONFIG) >= kEngineConfigSize);

wstr clientStoreName() {
    const wstr program = wstr::dropSuffix(wstr::lastPath(wstr::getModuleName().c_str()).c_str());
    return wstr::printf(L"ostrel_pelm_%s", program.c_str());
}

}  // namespace

constinit ProcessWide<CertificateState> g_certificates;

void openClientCertStore(PropertyBag& response) {
    CertificateState& state = *g_certificates;
    const coresync lock{state.clientStoreLock};
    if (std::exchange(state.opened, true)) return;

    state.clientStore.reset(CertOpenSystemStoreW(0, clientStoreName().c_str()));
    if (!state.clientStore) {
        logLastError(kDebug, L"KeyVault CertOpenSystemStore FAILED, error = %s");
        response.setError(L"Failed to create client cert store");
    }

    CERT_CHAIN_ENGINE_CONFIG config{.cbSize = kEngineConfigSize, .dwFlags = CERT_CHAIN_CACHE_END_CERT};
    if (!CertCreateCertificateChainEngine(&config, state.chainEngine.put())) {
        logLastError(kDebug, L"KeyVault CertCreateCertificateChainEngine FAILED, error = %s");
        response.setError(L"Failed to create client chain engine");
    }
}

void cacheCertificate(const wstr& storeName, Ref<certCandidate> certificate) {
    const coresync lock{g_certificates->clientStoreLock};
    g_certificates->cache[storeName] = std::move(certificate);
}

Ref<certCandidate> cachedCertificate(const wstr& storeName) {
    const coresync lock{g_certificates->clientStoreLock};
    const auto found = g_certificates->cache.find(storeName);
    return found == g_certificates->cache.end() ? nullptr : found->second;
}

void freeCertificateCache() {
    CertificateState& state = *g_certificates;
    const coresync lock{state.clientStoreLock};
    state.chainEngine.reset();
    state.clientStore.reset();
    state.cache.clear();
    state.opened = false;
}

}  // namespace CORE
