// Reading and storing the machine's log level.
#include <relaymesh/log_control.h>
#include <relaymesh/product.h>

#include "logging/log_switches.h"

namespace CORE {
namespace {

/// Lets the watchers of the key deal with one change before the next arrives.
constexpr DWORD kPauseBetweenWritesMs = 250;

const wchar_t* levelName(SysMessageType level, const wchar_t* infoName) {
    return level == kTrace ? L"trace" : level == kDebug ? L"debug" : infoName;
}

SysMessageType parseLevel(const wchar_t* name) {
    return wstr::equalsi(name, L"trace") ? kTrace : wstr::equalsi(name, L"debug") ? kDebug : kInfo;
}

/// A flag as the registry holds it. The effective flags would mislead: trace implies debug without storing it.
class StoredFlag {
public:
    StoredFlag(const wchar_t* name, const wchar_t* fallback)
        : path_{productRegPath() + name}, value_{wstr::readRegistry(path_, fallback).toBool()} {}

    [[nodiscard]] bool is(bool value) const { return value_ == value; }
    void store(bool value) const { wstr{value ? L"true" : L"false"}.writeRegistry(path_, REG_SZ); }

private:
    wstr path_;
    bool value_;
};

void storeLevel(SysMessageType level) {
    const StoredFlag trace{L"\\traceEnabled", L"false"};
    const bool traceChanges = !trace.is(level == kTrace);
    if (traceChanges) trace.store(level == kTrace);
    if (level == kTrace) return;

    const StoredFlag debug{L"\\debugEnabled", L"true"};
    if (debug.is(level == kDebug)) return;
    if (traceChanges) Sleep(kPauseBetweenWritesMs);
    debug.store(level == kDebug);
}

}  // namespace

SysMessageType getLogLevelNum() {
    return g_logSwitches.traceEnabled ? kTrace : g_logSwitches.debugEnabled ? kDebug : kInfo;
}

wstr getLogLevel() {
    return levelName(getLogLevelNum(), L"normal");
}

void setLogLevel(const wchar_t* level) {
    if (!level || !*level) return;
    const SysMessageType from = getLogLevelNum();
    const SysMessageType to = parseLevel(level);
    if (from != to) {
        SysMessage(kInfo, L"Change of log level from '%s' to '%s' done by '%s'", levelName(from, L"info"),
                   levelName(to, L"info"), wstr::getModuleName());
    }
    storeLevel(to);
}

}  // namespace CORE
