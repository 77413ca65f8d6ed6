#include <relaymesh/crash.h>
#include <relaymesh/log.h>

#include "libs/common/unique.h"

namespace CORE {

int EnablePrivilege(const wchar_t* name, int enable) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put())) {
        SysMessage(kError, L"Unable to open process token for self");
        return 0;
    }
    TOKEN_PRIVILEGES change{.PrivilegeCount = 1};
    change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    if (!LookupPrivilegeValueW(nullptr, name, &change.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token.get(), FALSE, &change, 0, nullptr, nullptr)) {
        SysMessage(kError, L"Unable to adjust token privileges for %s", name);
        return 0;
    }
    return 1;
}

}  // namespace CORE
