// The stand-ins for what the library finds with GetProcAddress.
#include <relaymesh/api.h>
#include <winternl.h>

#include <string_view>

#include "wine/smartcard/card_readers.h"
#include "wine/stand_in.h"

namespace {

// The caller puts the length of the whole struct in size, and that is how queryProcess() knows the
// extended form.
struct ExtendedBasicInformation {
    SIZE_T size;
    PROCESS_BASIC_INFORMATION basic;
    ULONG flags;
};

/// Wine refuses the extended form of the basic process query. It has no protected processes, so the extension is zero.
NTSTATUS NTAPI queryProcess(HANDLE process, PROCESSINFOCLASS kind, void* buffer, ULONG size, ULONG* written) {
    const auto real = RMX_REAL(L"ntdll.dll", NtQueryInformationProcess);
    auto* extended = static_cast<ExtendedBasicInformation*>(buffer);
    // The length is compared before extended->size is read, so a shorter buffer is never read as
    // the larger struct.
    if (kind != ProcessBasicInformation || size != sizeof *extended || extended->size != size) {
        return real(process, kind, buffer, size, written);
    }
    extended->flags = 0;
    // The length reported is that of the whole struct. The real query gets no pointer for it, as
    // it would report only the inner part.
    if (written) *written = size;
    return real(process, kind, &extended->basic, sizeof extended->basic, nullptr);
}

FARPROC entry(auto* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

FARPROC WINAPI getProcAddress(HMODULE module, const char* name) {
    const FARPROC found = RMX_REAL(L"kernel32.dll", GetProcAddress)(module, name);
    // An ordinal travels in the pointer itself and must not reach the string comparison below. A
    // name that the module lacks stays not found, even if it is in the table.
    if (!found || IS_INTRESOURCE(name)) return found;

    const std::pair<std::string_view, FARPROC> standIns[] = {
        {"NtQueryInformationProcess", entry(queryProcess)},
        {"CertSelectCertificateW", entry(standin::selectCertificate)},
        {"NCryptOpenStorageProvider", entry(NCryptOpenStorageProvider)},
        {"NCryptOpenKey", entry(NCryptOpenKey)},
        {"NCryptSetProperty", entry(NCryptSetProperty)},
        {"NCryptFreeObject", entry(NCryptFreeObject)},
    };
    for (const auto& [replaced, standIn] : standIns) {
        // The name alone decides, whatever the module.
        if (replaced == name) return standIn;
    }
    return found;
}

}  // namespace

RMX_REPLACE(GetProcAddress, getProcAddress);
