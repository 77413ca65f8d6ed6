#include "dll/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* reserved) try {
    if (reason == DLL_PROCESS_ATTACH) CORE::attachLibrary(module, reserved == nullptr);
    if (reason == DLL_PROCESS_DETACH) CORE::detachLibrary(reserved != nullptr);
    return TRUE;
} catch (...) {
    return FALSE;
}
