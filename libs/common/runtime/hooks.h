/// What the runtime needs from the log and the crash handlers above it. Null means absent.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

struct RuntimeHooks {
    /// The default log module name; the text must stay valid.
    const wchar_t* (*defaultLogModule)() = nullptr;

    /// Called by the default thread wrapper before a thread's work.
    void (*installFaultTranslator)() = nullptr;

    /// Called by the fault guard's filter for every fault, on the faulting thread and with its stack intact.
    void (*translateFault)(unsigned code, EXCEPTION_POINTERS* pointers) = nullptr;

    /// Error lines that name a failed call and its place in the source.
    void (*logSystemError)(const wchar_t* message, const char* function, unsigned long error, int line,
                           const char* file) = nullptr;
    void (*logNtError)(const wchar_t* message, const char* function, long status, int line, const char* file) = nullptr;
};

extern RuntimeHooks g_runtimeHooks;

}  // namespace CORE
