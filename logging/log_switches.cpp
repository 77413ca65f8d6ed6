/*
 * Holds the process-wide switches of the log and condenses those that decide whether a message is
 * wanted into one threshold. Functions that change such a switch publish the threshold again; the
 * rest just store their value.
 */
#include "logging/log_switches.h"

#include <relaymesh/sysconfig.h>

#include <algorithm>

#include "logging/log_lifecycle.h"

namespace CORE {

constinit LogSwitches g_logSwitches;
constinit std::atomic<int32_t> detail::g_lowestWantedLevel = kNoLevel;

namespace {

constexpr int32_t kEveryLevel = INT32_MIN;

int32_t lowestWantedLevel() {
    const LogSwitches& switches = g_logSwitches;
    const LogPhase phase = switches.phase;
    if (phase == LogPhase::Silent) return kNoLevel;
    // Before the first message the configuration is not loaded, so nothing can be ruled out yet.
    // An external queue is offered messages of every level.
    if (phase == LogPhase::Unused || switches.traceEnabled || switches.externalQueue.load()) return kEveryLevel;

    int32_t level = kNoLevel;
    if (switches.logEnabled || switches.eventEnabled) level = kInfo;
    if (switches.debugEnabled) level = kDebug;
    // Syslog can only lower the threshold: with files on, debug off and syslog from kWarn the
    // result is kInfo, and with syslog alone it is kWarn.
    return std::min(level, switches.syslogLevel.load());
}

}  // namespace

void publishWantedLevel() {
    // Of two threads that publish at once, the one that stores last looks again, so a stale answer never stays.
    int32_t level = 0;
    do {
        // If this thread works out kInfo, another then enables debug and stores kDebug, and this
        // one stores kInfo over it, the check below finds kDebug and goes round again.
        level = lowestWantedLevel();
        detail::g_lowestWantedLevel = level;
    } while (level != lowestWantedLevel());
}

void enterLogPhase(LogPhase phase) {
    g_logSwitches.phase = phase;
    publishWantedLevel();
}

void SysMessageThread() {
    g_logSwitches.writerThread = true;
    sysconfig_watch::no_watch(false);
}

void SysMessageLite() {
    g_logSwitches.writerThread = false;
    sysconfig_watch::no_watch(true);
}

void SysMessageUseConsole() {
    g_logSwitches.console = true;
}

void SysMessageNoConsole() {
    g_logSwitches.console = false;
}

void SysMessageNoSyslog() {
    g_logSwitches.syslogAllowed = false;
}

void SysMessageLogToUserLocation(bool perUser) {
    g_logSwitches.logToUserLocation = perUser;
}

void SysMessageExternalQueue(ExternalLogQueue hook) {
    g_logSwitches.externalQueue = hook;
    publishWantedLevel();
}

void SysMessageTranslator(LogTranslator translator) {
    g_logSwitches.translator = translator;
}

void suppressLogHeaders() {
    g_logSwitches.noHeaders = true;
}

}  // namespace CORE
