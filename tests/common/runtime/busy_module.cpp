// A module that cleans up when the process exits: after the other threads are killed, before the library is told.
#include "tests/common/runtime/busy_host.h"

namespace {

BusyHost* g_host = nullptr;

}  // namespace

extern "C" __declspec(dllexport) void beBusy() {
    g_host = new BusyHost;
    g_host->begin();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_DETACH) delete g_host;
    return TRUE;
}
