/// A SID held by value.
#pragma once

#include <relaymesh/api.h>

#include <cstddef>

namespace CORE {

/// Room for any SID. The functions that fill it leave the system error as the last error when they fail.
class Sid {
public:
    [[nodiscard]] bool makeWellKnown(WELL_KNOWN_SID_TYPE type) noexcept {
        DWORD size = sizeof bytes_;
        return CreateWellKnownSid(type, nullptr, bytes_, &size);
    }

    /// The account `relativeId` of `domain`.
    [[nodiscard]] bool makeAccount(PSID domain, DWORD relativeId) noexcept {
        if (!domain || *GetSidSubAuthorityCount(domain) >= SID_MAX_SUB_AUTHORITIES) {
            SetLastError(ERROR_INVALID_SID);
            return false;
        }
        if (!CopySid(sizeof bytes_, bytes_, domain)) return false;
        const UCHAR last = (*GetSidSubAuthorityCount(bytes_))++;
        *GetSidSubAuthority(bytes_, last) = relativeId;
        return true;
    }

    [[nodiscard]] PSID get() noexcept { return bytes_; }

private:
    alignas(DWORD) std::byte bytes_[SECURITY_MAX_SID_SIZE]{};
};

}  // namespace CORE
