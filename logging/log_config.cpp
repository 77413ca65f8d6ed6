#include "logging/log_config.h"

#include <relaymesh/product.h>

#include <algorithm>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "logging/client_program.h"
#include "logging/late_watch.h"
#include "logging/log_console.h"
#include "logging/log_lifecycle.h"
#include "logging/log_switches.h"
#include "logging/log_writer.h"
#include "logging/start_lines.h"

namespace CORE {

constinit ProcessWide<_configSysMessage> g_logConfig;

namespace {

constexpr uint64_t kMegabyte = 1'048'576;
constexpr uint32_t kServerDebugLogMegabytes = 50;
constexpr uint32_t kDesktopDebugLogMegabytes = 10;
constexpr DWORD kLoaderPollMs = 10;

uint64_t debugSizeLimit(const wstr& megabytes) {
    if (!megabytes.empty()) return megabytes.toUInt() * kMegabyte;
    const bool server = (GetInstRole().GetType() & InstRoleAnyServer) != 0;
    return (server ? kServerDebugLogMegabytes : kDesktopDebugLogMegabytes) * kMegabyte;
}

DWORD idleTimeout(int seconds) {
    constexpr int kLongestSeconds = MAXDWORD / 1000;
    return static_cast<DWORD>(std::clamp(seconds, 1, kLongestSeconds)) * 1000;
}

void reportSyslogFailure(const wstr& failure) {
    if (!failure.empty()) SysMessage(kError, L"%s", failure);
}

}  // namespace

_configSysMessageLog::_configSysMessageLog()
    : sysconfig{productRegPath() + L"\\Log",
                corestrmap<wchar_t>{L"DebugNameBase=debug", L"FileNameBase=log", L"InactivityTimeoutSeconds=120",
                                    L"MaxDaysKept=7", L"MaxDebugLogs=10", L"MaxDebugLogSizeMB=", L"SyslogSendSpec=",
                                    L"LogDelayNotificationTreshold="},
                /*watch=*/false, /*policy=*/true},
      files{mutex, getLoggingDirectory(), get(L"FileNameBase")},
      diskGuard{mutex} {
    readLogFileSettings();
    syslogFailure_ = syslog.parseSyslogSendSpec(get(L"SyslogSendSpec"));
}

_configSysMessageLog::~_configSysMessageLog() {
    cleanup();
    StopTimerWithWait();
}

void _configSysMessageLog::goLive() {
    reportSyslogFailure(syslogFailure_);
    watchFromNowOn(*this);
    watchFromNowOn(timeZone_);
    startIdleTimer();
}

void _configSysMessageLog::startIdleTimer() {
    if (!g_logSwitches.writerThread || g_logSwitches.closeAfterWrite) return;
    // Without the timer the files merely stay open, which is no reason to fail somebody's message.
    runGuarded([this] { StartTimer(idleTimeout(getInt(L"InactivityTimeoutSeconds"))); });
}

void _configSysMessageLog::changed(const wstr& name, const wstr& value) {
    sysconfig::changed(name, value);
    if (name.equalsi(L"SyslogSendSpec")) {
        reportSyslogFailure(syslog.parseSyslogSendSpec(value));
    } else {
        readLogFileSettings();
    }
}

bool _configSysMessageLog::TimerCallback() {
    files.closeUnlessBusy();
    return true;
}

LogFiles& _configSysMessageLog::useFiles() {
    if (g_logSwitches.writerThread) ResetTimer();
    return files;
}

void _configSysMessageLog::readLogFileSettings() {
    files.configure({.debugNameBase = get(L"DebugNameBase"),
                     .debugSizeLimit = debugSizeLimit(get(L"MaxDebugLogSizeMB")),
                     .maxDebugLogs = static_cast<uint32_t>(getInt(L"MaxDebugLogs")),
                     .maxDaysKept = getInt(L"MaxDaysKept")});
    const DWORD threshold = get(L"LogDelayNotificationTreshold").toUInt();
    delayThreshold = threshold != 0 ? threshold : MAXDWORD;
}

_configSysMessage::_configSysMessage()
    : sysconfig{productRegPath(),
                corestrmap<wchar_t>{L"DeveloperMachine=false", L"traceEnabled=false", L"debugEnabled=true",
                                    L"logEnabled=true", L"eventEnabled=true", L"DiskThresholdForLogAndEventsMB=200"},
                /*watch=*/false, /*policy=*/true} {
    g_logSwitches.logToUserLocation = isClientProgram();
    readSysMessageFlags();
    enterLogPhase(LogPhase::Unused);
}

_configSysMessage::~_configSysMessage() {
    enterLogPhase(LogPhase::Silent);
    cleanup();
    releaseConsole();
}

_configSysMessageLog* _configSysMessage::loadLogConfig() {
    // An exiting process starts nothing, and the thread that was loading may be dead.
    if (loadFinished_ || mustNotWait()) return loaded();

    DWORD loader = 0;
    if (loaderThread_.compare_exchange_strong(loader, GetCurrentThreadId())) {
        if (!runGuarded([this] { load(); })) enterLogPhase(LogPhase::Silent);
        loadFinished_ = true;
    } else if (loader != GetCurrentThreadId()) {
        while (!loadFinished_) Sleep(kLoaderPollMs);
    }
    return loaded();
}

void _configSysMessage::load() {
    update();
    const wstr toConsole = wstr::readRegistry(productRegPath() + L"\\sysMessageToConsole", L"");
    if (!toConsole.empty()) g_logSwitches.console = toConsole.toBool();
    log_ = std::make_unique<_configSysMessageLog>();
}

void _configSysMessage::changed(const wstr& name, const wstr& value) {
    const coresync lock{settingsLock()};
    sysconfig::changed(name, value);
    const bool debugWasEnabled = g_logSwitches.debugEnabled;
    readSysMessageFlags();
    _configSysMessageLog* log = loaded();
    if (log && g_logSwitches.debugEnabled != debugWasEnabled) log->useFiles().writeDebugToggleNotice(!debugWasEnabled);
}

void _configSysMessage::readSysMessageFlags() {
    const bool trace = getBool(L"DeveloperMachine") || getBool(L"traceEnabled");
    g_logSwitches.debugEnabled = trace || getBool(L"debugEnabled");
    g_logSwitches.traceEnabled = trace;
    g_logSwitches.logEnabled = getBool(L"logEnabled");
    g_logSwitches.eventEnabled = getBool(L"eventEnabled");
    g_logSwitches.diskThreshold = static_cast<uint64_t>(get(L"DiskThresholdForLogAndEventsMB").toInt64()) * kMegabyte;
    publishWantedLevel();
}

bool ensureLogRunning() {
    if (g_logSwitches.phase == LogPhase::Running) return true;
    _configSysMessageLog* log = g_logConfig->loadLogConfig();
    if (!log) return false;

    LogPhase unused = LogPhase::Unused;
    if (g_logSwitches.phase.compare_exchange_strong(unused, LogPhase::Running)) {
        publishWantedLevel();
        logProgramStartLine();
        log->goLive();
        watchFromNowOn(*g_logConfig);
    }
    return true;
}

void resumeLog() {
    g_logSwitches.noHeaders = false;
    g_logWriter->resume();
    if (_configSysMessageLog* log = g_logConfig->loaded()) log->startIdleTimer();
}

void SysMessageUpdateConfig() {
    g_logConfig->update();
    if (_configSysMessageLog* log = g_logConfig->loaded()) log->update();
}

wstr SysMessageGetLoggingFileName() {
    _configSysMessageLog* log = g_logConfig->loaded();
    return log ? log->files.mainLogPath() : wstr{};
}

void closeLogFiles() {
    if (_configSysMessageLog* log = g_logConfig->loaded()) {
        log->StopTimer();
        log->files.close();
    }
}

void CloseLogFileAfterWrite() {
    if (_configSysMessageLog* log = g_logConfig->loadLogConfig()) {
        g_logSwitches.closeAfterWrite = true;
        log->StopTimer();
    }
}

}  // namespace CORE
