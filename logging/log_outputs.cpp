/*
 * Takes one record through the outputs in a fixed order: the external queue, which can end the
 * trip, then syslog, the console and, behind the disk check, the log files and the event log. One
 * line of text is built at the start and altered on the way, so an output sees only the changes
 * made before its turn. The delay measured at the end of one record is kept in the shared
 * configuration and reported by a later one.
 */
#include "logging/log_outputs.h"

#include <relaymesh/event_log.h>

#include "logging/log_config.h"
#include "logging/log_console.h"
#include "logging/log_switches.h"

namespace CORE {
namespace {

/// Errors count as warnings there; only a fatal message is an error.
WORD eventTypeOf(SysMessageType type) {
    switch (type) {
        case kTrace:
        case kDebug: return EVENTLOG_SUCCESS;
        case kInfo:
        case kWarn: return EVENTLOG_INFORMATION_TYPE;
        case kError: return EVENTLOG_WARNING_TYPE;
        default: return EVENTLOG_ERROR_TYPE;
    }
}

void writeEventForLevel(SysMessageType type, const wchar_t* text) {
    WriteWindowsEventFromSysmsg(eventTypeOf(type), 0, 0, text);
}

bool belongsInEventLog(const SysMessageRecord& record) {
    const wstr::View module = record.module;
    return record.type >= kWarn || (record.type == kInfo && (module == L"Audit" || module == L"EventLogger"));
}

/// False for a record that was only produced for syslog or the external queue.
bool isLevelEnabled(SysMessageType type) {
    return type == kTrace ? g_logSwitches.traceEnabled.load() : type != kDebug || g_logSwitches.debugEnabled;
}

void prependDelayReport(_configSysMessageLog& log, wstr& line) {
    // Taking the ticks also resets them, so this happens even when nothing is reported. Otherwise
    // a later report would include waits from long before.
    const DWORD lockWait = log.files.takeLockWaitTicks();
    const DWORD delay = log.lastDelay;
    if (delay > log.delayThreshold) {
        line.insert(0, wstr::printf(L"(LogDelayTicks=%u, LogLockWaitTicks=%u)\r\n", delay, lockWait));
    }
}

/// At exit the hook's owner has lost its threads and perhaps its objects.
bool passesExternalQueue(SysMessageType type, wstr& line) {
    const ExternalLogQueue hook = g_logSwitches.externalQueue;
    return !hook || tearingDown() || hook(type, line);
}

void appendContext(wstr& line, const wstr& context) {
    // The line end is cut off first so that the context stays on the same line: "text" CR LF with
    // the context "job 7" becomes "text {job 7}" CR LF.
    if (!context.empty()) line.trimRight(L"\r\n") << L" {" << context << L"}\r\n";
}

void announceFullDisk(_configSysMessageLog& log, const wstr& threadName) {
    static constexpr wchar_t kNotice[] =
        L"Disk space free threshold for log reached.  No more messages will be logged until more disk space has "
        L"become available or the threshold is reduced.";
    if (g_logSwitches.debugEnabled) writeConsoleLine(kNotice);
    if (g_logSwitches.logEnabled) {
        // The notice goes straight to the outputs rather than through `writeToDisk`, whose disk
        // check would hold it back.
        const auto notice = SysMessageRecord::notice(threadName, wstr::getModuleName(), kNotice);
        log.useFiles().writeLogFiles(notice.line(), notice.levelText);
    }
    if (g_logSwitches.eventEnabled) writeEventForLevel(kInfo, kNotice);
}

void writeToDisk(_configSysMessageLog& log, const SysMessageRecord& record, wstr& line) {
    const DiskSpace space = log.diskGuard.checkDiskSpace();
    if (space == DiskSpace::JustRanOut) announceFullDisk(log, record.threadName);
    // Too little space also keeps the record out of the event log, while syslog and the console
    // have had it already.
    if (space != DiskSpace::Enough) return;

    if (g_logSwitches.logEnabled) {
        appendContext(line, record.context);
        log.useFiles().writeLogFiles(line, record.levelText);
    }
    if (g_logSwitches.eventEnabled && belongsInEventLog(record)) writeEventForLevel(record.type, record.text);
}

}  // namespace

void writeLogRecord(const SysMessageRecord& record, Delivery delivery) {
    _configSysMessageLog& log = *g_logConfig->loaded();
    wstr line = record.line();
    if (delivery == Delivery::Queued) prependDelayReport(log, line);
    // A record that stops here leaves `lastDelay` as it was.
    if (!passesExternalQueue(record.type, line)) return;

    if (record.type >= g_logSwitches.syslogLevel) log.syslog.sendSyslogDatagram(line);
    if (g_logSwitches.debugEnabled) writeConsoleLine(line);
    if (isLevelEnabled(record.type)) writeToDisk(log, record, line);
    // Covers the time in the queue and in the outputs. The unsigned subtraction survives the wrap
    // of the tick count: logged at 0xFFFFFFF0 and done at 0x10 gives 32.
    log.lastDelay = GetTickCount() - record.tick;
}

void writeLogFailureEvent(const wchar_t* text) {
    WriteWindowsEventFromSysmsg(EVENTLOG_WARNING_TYPE, 0, 0, text);
}

}  // namespace CORE
