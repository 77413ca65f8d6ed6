/*
 * Picks the provider name by the FIPS setting that Windows reports, read once in a static whose
 * initialization is thread-safe; a failed query counts as off.
 */
#include "libs/common/runtime/corefips.h"

#include <bcrypt.h>
#include <wincrypt.h>

namespace CORE {

bool initCryptoProviders() noexcept {
    static const bool fipsMode = [] {
        BOOLEAN enabled = FALSE;
        return BCRYPT_SUCCESS(BCryptGetFipsAlgorithmMode(&enabled)) && enabled;
    }();
    return fipsMode;
}

const wchar_t* coreFIPS::getCsp() noexcept {
    return initCryptoProviders() ? L"Microsoft Enhanced RSA and AES Cryptographic Provider" : nullptr;
}

DWORD coreFIPS::getCspType() noexcept {
    return PROV_RSA_AES;
}

}  // namespace CORE
