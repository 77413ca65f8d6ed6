/// Writing to the log: `SysMessage`, its levels, and the functions that log a failed call.
///
///     SysMessage(kDebug, L"Channel %s sent %u bytes", name, count);
///
/// Formats are wide and positional printf: `%s` takes wide text, `%S` narrow text. Pass a corestring as it is (no
/// `c_str()`): a `wstr` for `%s`, an `mstr` for `%S`. How the log is steered is in <relaymesh/log_control.h>.
///
/// Ownership and threading: everything is copied before a call returns. Any thread may log at any time, also
/// before anything is set up and after the log is gone, and the thread's last error is left as it was.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>

namespace CORE {

/// The level of a message. Levels compare by value, so one above `kFatal` passes every threshold.
enum SysMessageType : int32_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

/// The five-character text that stands for `type` in a line; "UNKNOWN" for a value that is no level.
RMX_API const wchar_t* SysMessageText(SysMessageType type);

/// Logs one message under the default module name. A format or argument that cannot be formatted never reaches the
/// caller as a failure: the format itself is logged, with a marker. Call it through the macro of the same name.
RMX_API void SysMessage(SysMessageType type, const wchar_t* format, ...);

/// The full entry behind `SysMessage`. A null `threadName` stands for the calling thread's name, a null `levelText`
/// for the text of `type`.
RMX_API void __SysMessage(SysMessageType type, const wstr& module, const wchar_t* format, va_list arguments,
                          const wchar_t* threadName = nullptr, const wchar_t* levelText = nullptr);

/// The module name that `SysMessage` logs under: the library's file name without its extension.
RMX_API const wstr& defaultLogModule();

namespace detail {

/// The lowest level that any output takes; kept up to date by the log whenever a setting or hook changes.
RMX_API extern std::atomic<int32_t> g_lowestWantedLevel;

template <class T>
auto logArgument(const T& value) {
    if constexpr (requires { value.c_str(); }) {
        return value.c_str();
    } else {
        static_assert(std::is_scalar_v<std::decay_t<T>>, "a log argument is a number, a pointer or a string");
        return value;
    }
}

/// Out of line, so that a call site holds little more than its flag test.
template <class... Arguments>
[[gnu::noinline]] void logWithStrings(SysMessageType type, const wchar_t* format, const Arguments&... arguments) {
    SysMessage(type, format, logArgument(arguments)...);
}

}  // namespace detail

/// Whether a message of this level would be taken by any output. True until the first message has loaded the settings.
inline bool isLoggingAtLevel(SysMessageType type) {
    return type >= detail::g_lowestWantedLevel.load(std::memory_order_relaxed);
}

/// The `text` to give `core_errlog` when an allocation has failed.
RMX_API extern const wchar_t* g_errlogOutOfMem;

/// Logs "<message> <text>, line=<line>, src=<sourceFile>" as an error. `message` and `text` may be null; the source
/// position defaults to the caller's.
RMX_API void core_errlog(const wchar_t* message, const wchar_t* text, int line = __builtin_LINE(),
                         const char* sourceFile = __builtin_FILE_NAME());

/// `core_errlog` with the name of the failed call in front of `text`. `function` is cut at its first parenthesis.
RMX_API void core_func_errlog(const wchar_t* message, const char* function, const wchar_t* text,
                              int line = __builtin_LINE(), const char* sourceFile = __builtin_FILE_NAME());

/// Logs a call that failed with an NTSTATUS, and the system's words for it.
RMX_API void core_nt_error_log(const wchar_t* message, const char* function, long status, int line = __builtin_LINE(),
                               const char* sourceFile = __builtin_FILE_NAME());

/// Logs a call that failed with a Windows error; 0 stands for the thread's last error.
RMX_API void core_sys_error_log(const wchar_t* message, const char* function, unsigned long error = 0,
                                int line = __builtin_LINE(), const char* sourceFile = __builtin_FILE_NAME());

}  // namespace CORE

/// `SysMessage(type, format, ...)`, written without `CORE::`. A level that nobody takes costs one comparison: the
/// arguments are then not even evaluated, so they may be costly (`wstr::formatError(code)`) but must have no effect
/// that the caller needs. `type` may be evaluated twice.
#define SysMessage(type, ...) \
    (::CORE::isLoggingAtLevel(type) ? ::CORE::detail::logWithStrings(type, __VA_ARGS__) : void())
