/// Which CryptoAPI provider the library uses. The choice is made once per process; any thread may ask.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Makes the choice unless it has been made, and returns whether Windows runs in FIPS mode.
bool initCryptoProviders() noexcept;

class coreFIPS {
public:
    /// The provider's name in FIPS mode; otherwise null, the default provider of the type.
    [[nodiscard]] static const wchar_t* getCsp() noexcept;
    [[nodiscard]] static DWORD getCspType() noexcept;
};

}  // namespace CORE
