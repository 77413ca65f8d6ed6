// A module that keeps blocks for each thread and frees them when the loader tells it of the thread's end, as modules
// may. Loaded before the heap's front end, it is told after it.
#include <windows.h>

#include <cstdlib>

namespace {

DWORD g_slot = TLS_OUT_OF_INDEXES;

}  // namespace

/// One more of the calling thread's blocks to be freed at its end, after those given later. The block holds the one
/// given before it in its first word, so that the module takes no memory of its own for them.
extern "C" __declspec(dllexport) void freeAtThreadEnd(void* block) {
    *static_cast<void**>(block) = TlsGetValue(g_slot);
    TlsSetValue(g_slot, block);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) g_slot = TlsAlloc();
    if (reason == DLL_THREAD_DETACH) {
        for (void* block = TlsGetValue(g_slot); block;) {
            void* const before = *static_cast<void**>(block);
            std::free(block);
            block = before;
        }
    }
    return g_slot != TLS_OUT_OF_INDEXES;
}
