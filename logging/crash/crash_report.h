/// Deciding whether an exception deserves a report, and making it.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

inline constexpr DWORD kHeapCorruption = 0xC0000374;

/// From now on a stop of the application verifier is reported too.
void reportVerifierStops();

/// Logs the exception with its stack and writes the process's dump. At its first chance, when a handler may still
/// deal with it, only what no program should survive is reported. The exception goes on its way afterwards.
void HandleMachineExceptions2(DWORD code, EXCEPTION_POINTERS* exception, bool firstChance);

/// Has another thread report the overflow of the calling thread's stack, and ends the process. A reporter that has
/// not logged the overflow within 10 s, or has not written the dump 10 minutes after that, is not waited for longer.
[[noreturn]] void reportStackOverflow(EXCEPTION_POINTERS* exception);

/// Reports a damaged stack or a failed range check, and ends the process.
[[noreturn]] void reportSecurityFailure(const wchar_t* name);

}  // namespace CORE
