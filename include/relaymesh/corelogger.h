/// The log hook through which the lowest layers report without knowing the log.
///
/// Layer: common
/// Ownership and threading: stateless apart from `corelogExternal`, so it is usable from any thread, before the
/// library has finished loading and while it unloads. Change the hook only while no other thread logs.
#pragma once

#include <relaymesh/api.h>

#include <cstdarg>

namespace CORE {

/// Formats are wide printf formats: %s takes wide text, %S narrow text. Logging keeps the thread's last error.
class RMX_API corelogger {
public:
    /// The levels from 1 to 4 grow in detail. A warning ranks between the first two, so it is numbered apart.
    enum logLevel : int { levelError = 1, levelInfo = 2, levelDebug = 3, levelTrace = 4, levelWarning = 100 };

    corelogger() = delete;

    static void error(const wchar_t* format, ...);
    static void warning(const wchar_t* format, ...);
    static void debug(const wchar_t* format, ...);
    static void trace(const wchar_t* format, ...);

    /// A null or empty `module` stands for the default log module name.
    static void log(const wchar_t* module, logLevel level, const wchar_t* format, ...);
    static void logv(const wchar_t* module, logLevel level, const wchar_t* format, va_list arguments);
};

using CoreLogSink = void (*)(const wchar_t* module, corelogger::logLevel level, const wchar_t* format,
                             va_list arguments);

/// Receives every `corelogger` line; null discards them. The log points it at itself while the library loads,
/// and a host may point it elsewhere.
RMX_API extern CoreLogSink corelogExternal;

}  // namespace CORE
