// Wine refuses the extended form of the basic process query. It has no protected processes, so the extension is zero.
#include <relaymesh/api.h>
#include <winternl.h>

#include <string_view>

#include "wine/stand_in.h"

namespace {

struct ExtendedBasicInformation {
    SIZE_T size;
    PROCESS_BASIC_INFORMATION basic;
    ULONG flags;
};

NTSTATUS NTAPI queryProcess(HANDLE process, PROCESSINFOCLASS kind, void* buffer, ULONG size, ULONG* written) {
    const auto real = RMX_REAL(L"ntdll.dll", NtQueryInformationProcess);
    auto* extended = static_cast<ExtendedBasicInformation*>(buffer);
    if (kind != ProcessBasicInformation || size != sizeof *extended || extended->size != size) {
        return real(process, kind, buffer, size, written);
    }
    extended->flags = 0;
    if (written) *written = size;
    return real(process, kind, &extended->basic, sizeof extended->basic, nullptr);
}

/// The library finds the query at run time.
FARPROC WINAPI getProcAddress(HMODULE module, const char* name) {
    const FARPROC found = RMX_REAL(L"kernel32.dll", GetProcAddress)(module, name);
    const bool isQuery = found && !IS_INTRESOURCE(name) && std::string_view{name} == "NtQueryInformationProcess";
    return isQuery ? reinterpret_cast<FARPROC>(reinterpret_cast<void*>(queryProcess)) : found;
}

}  // namespace

RMX_REPLACE(GetProcAddress, getProcAddress);
