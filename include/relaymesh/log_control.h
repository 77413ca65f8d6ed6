/// Steering the log: its level, its modes, the two hooks, its files, and the lines that announce a module.
///
/// Ownership and threading: any thread may call anything here. The switches are meant to be set before the first
/// message. A hook is never called under a lock of the log, and one that is being replaced may still see a line that
/// is already on its way.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/log.h>

namespace CORE {

/// "trace", "debug" or "normal".
RMX_API wstr getLogLevel();

/// `kTrace`, `kDebug` or `kInfo`.
RMX_API SysMessageType getLogLevelNum();

/// Stores the level for the whole machine: "trace", "debug", or info for any other word (case is ignored); null or
/// empty does nothing. Processes follow when they see the registry change, unless a policy says otherwise.
RMX_API void setLogLevel(const wchar_t* level);

/// Reads all settings of the log again now. This is how a process in lite mode follows a change.
RMX_API void SysMessageUpdateConfig();

/// The default mode: a writer thread does the output, and the process watches the registry.
RMX_API void SysMessageThread();

/// Lite mode: each caller writes its own line, and the process does not watch the registry.
RMX_API void SysMessageLite();

/// While debug or trace logging is on, shows lines on standard output and in the parent process's console.
RMX_API void SysMessageUseConsole();
RMX_API void SysMessageNoConsole();

/// Keeps this process from opening the configured syslog destination.
RMX_API void SysMessageNoSyslog();

/// Chooses between the user's own log directory and the machine's.
RMX_API void SysMessageLogToUserLocation(bool perUser);

/// Sees every line, with its line end, before the other outputs do: on the writer thread, or on the caller's where
/// there is none. They get what it leaves in `line`, or nothing if it returns false.
using ExternalLogQueue = bool (*)(SysMessageType type, wstr& line);

/// Installs the one external queue; null removes it. While there is one, messages of every level are produced.
RMX_API void SysMessageExternalQueue(ExternalLogQueue hook);

/// Returns the text to log in place of `text`. Called on the logging thread for `kInfo` and above, with language 0.
using LogTranslator = wstr (*)(wstr& text, unsigned short language);

/// Installs the one translator; null removes it.
RMX_API void SysMessageTranslator(LogTranslator translator);

/// The directory that log files go to, with a final backslash. It is worked out anew, and created if it is missing.
RMX_API wstr getLoggingDirectory();

/// The path of the main log: without its date until a line has been written, empty before the first message.
RMX_API wstr SysMessageGetLoggingFileName();

/// Closes the log files and stops the idle timer. The next line opens them again.
RMX_API void closeLogFiles();

/// From now on the files are closed after every line.
RMX_API void CloseLogFileAfterWrite();

/// Logs the name, version and build type of a plug-in, without waiting, so that it may be called from `DllMain`.
/// The program and this library are not announced.
RMX_API void sysmsgLogLoaded(HINSTANCE module, bool debugBuild);

}  // namespace CORE
