// A module that keeps one block for each thread and frees it when the loader tells it of the thread's end, as modules
// may. Loaded before the heap's front end, it is told after it.
#include <windows.h>

#include <cstdlib>

namespace {

DWORD g_slot = TLS_OUT_OF_INDEXES;

}  // namespace

/// The calling thread's block, to be freed at its end.
extern "C" __declspec(dllexport) void freeAtThreadEnd(void* block) {
    TlsSetValue(g_slot, block);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) g_slot = TlsAlloc();
    if (reason == DLL_THREAD_DETACH) std::free(TlsGetValue(g_slot));
    return g_slot != TLS_OUT_OF_INDEXES;
}
