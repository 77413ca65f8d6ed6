#include "wine/stand_in.h"

#include <winternl.h>

#include <cstdio>
#include <cstdlib>

extern "C" NTSTATUS NTAPI LdrGetProcedureAddress(HMODULE, const ANSI_STRING*, ULONG, void**);

namespace standin {

void* exportOf(const wchar_t* module, const char* name) {
    const DWORD error = GetLastError();
    ANSI_STRING counted;
    RtlInitAnsiString(&counted, name);
    void* address = nullptr;
    const HMODULE library = LoadLibraryW(module);
    if (!library || LdrGetProcedureAddress(library, &counted, 0, &address) < 0) {
        std::fprintf(stderr, "stand-in: %ls has no function %s\n", module, name);
        std::abort();
    }
    SetLastError(error);
    return address;
}

}  // namespace standin
