/// What a failing process leaves behind: a fatal line with a stack trace, one full minidump, and on request a run of
/// the diagnostic tool.
///
/// Ownership and threading: any thread may call anything here, and nothing throws. Reports, traces and dumps take
/// turns; on a thread that is already making one, a further request does nothing. Once the handlers are installed
/// they stay, and so does the library.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Installs the process's handlers: top-level filter, vectored handler, and those of the C and C++ runtimes.
RMX_API void InstallUnhandledExceptionFilter();

/// `InstallUnhandledExceptionFilter`, and from now on a machine fault that the library's fault guard catches on the
/// calling thread is reported as well. Cheap after the thread's first call.
RMX_API void InstallStructuredExceptionHandlingFilter();

/// Removes the vectored handler, until the next `InstallUnhandledExceptionFilter`.
RMX_API void UninstallExceptionFilter();

/// False switches reports, traces, dumps and the diagnostic tool off for the calling thread; true, on again.
RMX_API void EnableStackTrace(bool enable);

/// Logs the calling thread's stack.
RMX_API void LogStackTrace();

/// Writes the process's one dump into the "Dumps" folder of the data directory. Later calls only log that it exists.
RMX_API void MakeCrashDump();

/// Runs the installation's diagnostic tool and waits for it. With `dumpProcess` the tool dumps this process; if it
/// cannot be started, the process writes its own dump.
RMX_API void InvokeDiagkit(bool dumpProcess);

/// Switches a privilege of the process on or off. Returns 0, after logging why, if the token could not be adjusted;
/// otherwise 1, also for a privilege that the process does not hold.
RMX_API int EnablePrivilege(const wchar_t* name, int enable);

/// Provokes a failure, so that the handlers can be watched at work. Returns true if the process survives it.
///
///      1 ExitProcess(1)       5 unexpected          9 buffer overrun     13 application-verifier stop
///      2 abort                6 invalid argument   10 double free        any other: division by zero
///      3 pure virtual call    7 stack overflow     11 heap-corruption exception
///      4 terminate            8 smashed return     12 write to a bad address
RMX_API bool GenerateCrash(int kind);

}  // namespace CORE
