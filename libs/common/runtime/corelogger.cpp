#include <relaymesh/corelogger.h>

#include "libs/common/last_error_keeper.h"
#include "libs/common/runtime/hooks.h"

namespace CORE {

constinit CoreLogSink corelogExternal = nullptr;

namespace {

const wchar_t* defaultModule() {
    const wchar_t* name = g_runtimeHooks.defaultLogModule ? g_runtimeHooks.defaultLogModule() : nullptr;
    return name ? name : L"";
}

}  // namespace

void corelogger::logv(const wchar_t* module, logLevel level, const wchar_t* format, va_list arguments) {
    const CoreLogSink sink = corelogExternal;
    if (!sink) return;
    const LastErrorKeeper keeper;
    sink(module && *module ? module : defaultModule(), level, format, arguments);
}

void corelogger::log(const wchar_t* module, logLevel level, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logv(module, level, format, arguments);
    va_end(arguments);
}

void corelogger::error(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logv(nullptr, levelError, format, arguments);
    va_end(arguments);
}

void corelogger::warning(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logv(nullptr, levelWarning, format, arguments);
    va_end(arguments);
}

void corelogger::debug(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logv(nullptr, levelDebug, format, arguments);
    va_end(arguments);
}

void corelogger::trace(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logv(nullptr, levelTrace, format, arguments);
    va_end(arguments);
}

}  // namespace CORE
