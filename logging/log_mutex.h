#pragma once

#include <relaymesh/coresync.h>

#include "libs/common/runtime/module_lifetime.h"

namespace CORE {

/// The lock that every process of the machine takes around its work on the log files.
class LogMutex final : public coremutex {
public:
    LogMutex() : coremutex{"Ostrel Pelm Relaymesh Log Guard"} {}

    using coremutex::lock;

    /// Unlike the other locks it still counts at exit, when the other processes are as alive as ever; but an exiting
    /// process does not wait long.
    void lock() override { WaitForSingleObject(getMutex(), mustNotWait() ? kWaitAtExitMs : INFINITE); }

private:
    static constexpr DWORD kWaitAtExitMs = 500;
};

}  // namespace CORE
