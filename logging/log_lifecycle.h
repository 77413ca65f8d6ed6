/// What the library's entry point, the lower layers and the framework's shutdown have to do with the log.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/corestring.h>

#include "libs/common/process_wide.h"

namespace CORE {

/// Set to the library's base name while it loads, and never changed afterwards.
extern ProcessWide<wstr> g_defaultLogModule;

/// The file name of a module, or of the program, without its folder and extension.
wstr moduleBaseName(HMODULE module = nullptr);

/// The sink for `corelogExternal`.
void corelogToSysMessage(const wchar_t* module, corelogger::logLevel level, const wchar_t* format, va_list arguments);

/// The framework is shutting down: from now on a new log file gets no header lines.
void suppressLogHeaders();

/// The framework starts again after a shutdown: the headers, the writer thread and the idle timer come back.
void resumeLog();

/// Waits, for two seconds at most, until the messages that are queued now have been written.
void flushLog();

/// The process is exiting and its writer thread is gone: writes what that left in the queue, for two seconds at
/// most, and hands a borrowed console back.
void finishLogAtExit();

}  // namespace CORE
