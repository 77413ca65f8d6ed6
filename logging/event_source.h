/// The process's connection to the Windows event log, and the setting that says who may use it.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/sysconfig.h>

#include <atomic>

#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

/// Both are made at the first write. Any thread may call.
class EventSource {
public:
    /// The current value of "eventOverride".
    int refreshEventOverride();

    void reportWindowsEvent(WORD type, const wchar_t* text);

private:
    HANDLE handle();

    sysconfig settings_;
    std::atomic<int> override_ = 0;

    corecritsec lock_;  ///< Guards all that follows. Nothing logs or asks the registry watcher under it.
    bool settingsRead_ = false;
    Unique<HANDLE, DeregisterEventSource> handle_;
};

extern ProcessWide<EventSource> g_eventSource;

}  // namespace CORE
