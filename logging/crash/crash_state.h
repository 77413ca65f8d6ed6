/// What crash reports, stack traces, dumps and the diagnostic tool share.
#pragma once

#include <relaymesh/coresync.h>

#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

class CrashState {
public:
    CrashState();

    /// Makes room and takes the rights that a dump needs.
    void prepareForDump();

    /// Makes reports take turns, and with them every use of DbgHelp, which is not thread-safe.
    corecritsec lock;

private:
    /// Held back so that there is some memory to give up when the process has run out of it.
    UniquePages emergencyReserve_;
};

extern ProcessWide<CrashState> g_crashState;

/// Marks the calling thread as busy with a report, so that a failure in there does not start another.
class CrashGuard {
public:
    CrashGuard();
    CrashGuard(const CrashGuard&) = delete;
    CrashGuard& operator=(const CrashGuard&) = delete;
    ~CrashGuard();

    /// False when the thread was busy already, or has reports switched off: the caller then does nothing.
    explicit operator bool() const { return entered_; }

private:
    bool entered_;
};

}  // namespace CORE
