#include "tests/support/restricted_token.h"

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/common/runtime/sid.h"

namespace support {
namespace {

using CORE::UniqueHandle;

void require(BOOL done, const char* what) {
    if (!done) throw std::runtime_error{std::string{what} + " failed with error " + std::to_string(GetLastError())};
}

}  // namespace

UniqueHandle tokenWithout(std::initializer_list<WELL_KNOWN_SID_TYPE> groups) {
    std::list<CORE::Sid> sids;
    std::vector<SID_AND_ATTRIBUTES> disabled;
    for (const WELL_KNOWN_SID_TYPE group : groups) {
        require(sids.emplace_back().makeWellKnown(group), "CreateWellKnownSid");
        disabled.push_back({sids.back().get(), 0});
    }

    UniqueHandle own;
    require(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, own.put()), "OpenProcessToken");
    UniqueHandle restricted;
    require(CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(disabled.size()),
                                  disabled.data(), 0, nullptr, 0, nullptr, restricted.put()),
            "CreateRestrictedToken");
    return restricted;
}

UniqueHandle nonAdministratorToken() {
    return tokenWithout({WinBuiltinAdministratorsSid});
}

UniqueHandle outsiderToken() {
    return tokenWithout({WinBuiltinAdministratorsSid, WinLocalSid, WinInteractiveSid});
}

Impersonation::Impersonation(HANDLE token, SECURITY_IMPERSONATION_LEVEL level) {
    UniqueHandle impersonation;
    require(DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, level, TokenImpersonation, impersonation.put()),
            "DuplicateTokenEx");
    require(SetThreadToken(nullptr, impersonation.get()), "SetThreadToken");
}

}  // namespace support
