#include "libs/keyvault/common/failures.h"

namespace CORE {

wstr ntStatusText(long status) {
    const HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    const wstr text = ntdll ? wstr::errorText(status, 0, FORMAT_MESSAGE_FROM_HMODULE, ntdll) : wstr{};
    return text.empty() ? wstr::printf(L"0x%X", status) : text + wstr::printf(L" (0x%X)", status);
}

}  // namespace CORE
