/// The full minidump of this process.
#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

enum class DumpRule : bool {
    OncePerProcess,
    Forced,  ///< For a failure that ends the process: written whatever came before.
};

/// Writes the dump and logs how that went; never throws. `exception` may be null; it happened on the thread
/// `threadId`.
void writeCrashDump(DumpRule rule, EXCEPTION_POINTERS* exception = nullptr,
                    DWORD threadId = GetCurrentThreadId()) noexcept;

}  // namespace CORE
