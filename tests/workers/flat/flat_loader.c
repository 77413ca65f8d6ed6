/* A host that loads the library at run time, uses it and frees it, three times over. */
#include <relaymesh/rmx.h>

#include <stdio.h>

#define FIND(library, name) ((__typeof__(&name))(void*)GetProcAddress(library, #name))

int main(void) {
    for (int run = 0; run < 3; ++run) {
        const HMODULE library = LoadLibraryW(L"relaymesh.dll");
        if (!library) return 1;
        FIND(library, rmx_capi_init)();
        if (!FIND(library, rmx_addWorker)(RMX_WORKER_SERIAL, L"Deaf", L"", NULL, NULL, NULL)) return 2;
        if (FIND(library, rmx_sendMsg)(L"Deaf", L"Hello", NULL, NULL, NULL) != RMX_ERROR) return 3;
        FIND(library, rmx_capi_exit)();
        FreeLibrary(library);
    }
    puts("passed");
    return 0;
}
