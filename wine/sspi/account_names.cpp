// Gives a thread that impersonates an account's logon that account's name. The token itself cannot say it: all of
// Wine's tokens belong to its one user.
#include "wine/sspi/accounts.h"
#include "wine/sspi/provider.h"
#include "wine/stand_in.h"

#include <secext.h>

namespace standin {
namespace {

/// The last logon that this thread impersonated, which it still does as long as it has that very token.
struct Impersonated {
    LUID token;
    wchar_t name[256];
};

constinit thread_local Impersonated t_impersonated{};

LUID threadTokenId() {
    CORE::UniqueHandle token;
    TOKEN_STATISTICS statistics{};
    DWORD size = 0;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) {
        GetTokenInformation(token.get(), TokenStatistics, &statistics, sizeof statistics, &size);
    }
    return statistics.TokenId;
}

bool impersonatesAccount() {
    if (!t_impersonated.name[0]) return false;
    const LUID now = threadTokenId();
    return now.LowPart == t_impersonated.token.LowPart && now.HighPart == t_impersonated.token.HighPart;
}

BOOLEAN WINAPI userName(EXTENDED_NAME_FORMAT format, wchar_t* name, ULONG* size) {
    if (format != NameSamCompatible || !impersonatesAccount()) {
        return RMX_REAL(L"secur32.dll", GetUserNameExW)(format, name, size);
    }
    const auto length = static_cast<ULONG>(wcslen(t_impersonated.name));
    if (*size <= length) {
        *size = length + 1;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy_n(t_impersonated.name, length + 1, name);
    *size = length;
    return TRUE;
}

}  // namespace

bool impersonateAccount(HANDLE token, std::wstring_view name) {
    if (!SetThreadToken(nullptr, token)) return false;
    t_impersonated = {name.empty() ? LUID{} : threadTokenId()};
    name.copy(t_impersonated.name, std::size(t_impersonated.name) - 1);
    return true;
}

}  // namespace standin

RMX_REPLACE(GetUserNameExW, standin::userName);
