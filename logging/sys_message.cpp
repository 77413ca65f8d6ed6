// The entry of the log: from a call to a record in the writer's hands.
#include <relaymesh/corethread.h>
#include <relaymesh/log.h>
#include <relaymesh/ndc.h>

#include <memory>

#include "libs/common/last_error_keeper.h"
#include "libs/common/runtime/fault_guard.h"
#include "logging/log_config.h"
#include "logging/log_files.h"
#include "logging/log_lifecycle.h"
#include "logging/log_record.h"
#include "logging/log_switches.h"
#include "logging/log_writer.h"
#include "logging/time_stamp.h"

namespace CORE {

constinit ProcessWide<wstr> g_defaultLogModule;

namespace {

/// An empty result is either an empty text or a malformed format. A character in front tells them apart.
bool isMalformed(const wchar_t* format, va_list arguments) {
    return wstr::vprintf(wstr{L"."} + format, arguments).empty();
}

wstr formatText(const wchar_t* format, va_list arguments) {
    wstr text;
    bool formatted = false;
    runGuarded([&] {
        text = wstr::vprintf(format, arguments);
        formatted = !text.empty() || !isMalformed(format, arguments);
    });
    if (!formatted) text = wstr{format} + L"<***** VPRINTF EXCEPTION *****>";
    return text;
}

wstr translated(SysMessageType type, wstr text) {
    const LogTranslator translator = g_logSwitches.translator;
    if (!translator || type < kInfo || tearingDown()) return text;
    return translator(text, 0);
}

SysMessageType typeOf(corelogger::logLevel level) {
    switch (level) {
        case corelogger::levelError: return kError;
        case corelogger::levelWarning: return kWarn;
        case corelogger::levelInfo: return kInfo;
        case corelogger::levelDebug: return kDebug;
        case corelogger::levelTrace: return kTrace;
    }
    return kFatal;
}

}  // namespace

wstr moduleBaseName(HMODULE module) {
    return wstr::dropSuffix(wstr::lastPath(wstr::getModuleName(module)));
}

const wstr& defaultLogModule() {
    return *g_defaultLogModule;
}

void __SysMessage(SysMessageType type, const wstr& module, const wchar_t* format, va_list arguments,
                  const wchar_t* threadName, const wchar_t* levelText) {
    if (!isLoggingAtLevel(type) || LogFiles::inUseByThisThread()) return;
    const LastErrorKeeper keeper;
    if (!ensureLogRunning() || !isLoggingAtLevel(type)) return;

    auto record = std::make_unique<SysMessageRecord>();
    record->tick = GetTickCount();
    record->text = translated(type, formatText(format, arguments));
    record->text.trimRight(L"\r\n");
    record->stamp = logTimeStamp();
    record->levelText = levelText ? levelText : SysMessageText(type);
    record->threadName = threadName ? wstr{threadName} : corerunnable_threadName()._wstr();
    record->module = module;
    record->type = type;
    record->threadId = GetCurrentThreadId();
    record->context = NDC::get(L"; ");
    g_logWriter->submit(std::move(record));
}

void(SysMessage)(SysMessageType type, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    __SysMessage(type, defaultLogModule(), format, arguments);
    va_end(arguments);
}

void corelogToSysMessage(const wchar_t* module, corelogger::logLevel level, const wchar_t* format, va_list arguments) {
    const SysMessageType type = typeOf(level);
    if (isLoggingAtLevel(type)) __SysMessage(type, module, format, arguments);
}

}  // namespace CORE
