/// The failures that the string layer reports with a crash dump.
#pragma once

namespace CORE {

/// Writes a crash dump and never throws. Filled while the library loads; null means that no dump is written.
extern constinit void (*g_crashDumpHook)();

/// Requests a crash dump, then throws `coreException` "OutOfMem".
[[noreturn]] void throwOutOfMemory();

/// Requests a crash dump, then throws `coreException` "CORESTRING CORRUPTION".
[[noreturn]] void throwStringCorruption();

/// Throws `coreException` "Delete of object with RefCount". Called by destructors, where it ends the process.
[[noreturn]] void throwStillReferenced();

}  // namespace CORE
