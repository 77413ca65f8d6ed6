/// One wanted message, and the line that it becomes.
#pragma once

#include <relaymesh/log.h>

namespace CORE {

struct SysMessageRecord {
    wstr text;  ///< Formatted and translated, without a line end.
    wstr stamp;
    wstr levelText;
    wstr threadName;
    wstr module;
    SysMessageType type = kInfo;
    DWORD tick = 0;  ///< When the caller logged it.
    DWORD threadId = 0;
    wstr context;                      ///< The thread's diagnostic context, joined for display.
    SysMessageRecord* next = nullptr;  ///< The link of the writer's queue.

    /// An information record that the log makes for its own files, dated now and from the calling thread.
    static SysMessageRecord notice(wstr threadName, wstr module, wstr text);

    /// "stamp level (pid-tid) <thread> [module] text" and CR LF.
    [[nodiscard]] wstr line() const;
};

}  // namespace CORE
