/// The two settings objects of the log, and its start.
///
/// Locks are taken in this order: the registry watcher's, a settings object's, the log files', the machine-wide mutex.
/// So nothing asks a settings object for a value while it works on the files; values are handed down when they change.
#pragma once

#include <relaymesh/corestatic.h>
#include <relaymesh/coretimer.h>
#include <relaymesh/sysconfig.h>

#include <atomic>
#include <memory>

#include "libs/common/process_wide.h"
#include "logging/disk_space_guard.h"
#include "logging/log_files.h"
#include "logging/log_mutex.h"
#include "logging/syslog_sender.h"
#include "logging/time_stamp.h"

namespace CORE {

/// The settings below "Log", with the outputs that they govern. The first message creates it. Its timer closes the
/// files when they have been idle.
class _configSysMessageLog final : public sysconfig, public coretimer {
public:
    _configSysMessageLog();
    ~_configSysMessageLog() override;

    /// Does what had to wait until messages are accepted: watching, the idle timer, and reporting a bad setting.
    void goLive();
    void startIdleTimer();

    void changed(const wstr& name, const wstr& value) override;
    bool TimerCallback() override;

    /// The files, for something that is about to be written: their idle time starts again.
    LogFiles& useFiles();

    LogMutex mutex;
    LogFiles files;
    DiskSpaceGuard diskGuard;
    SyslogSender syslog;

    std::atomic<DWORD> delayThreshold = MAXDWORD;
    std::atomic<DWORD> lastDelay = 0;  ///< From the call to the end of the writing, for the last record.

private:
    void readLogFileSettings();

    TimeStampStandardTime timeZone_;
    wstr syslogFailure_;
};

/// The levels and outputs that are switched on, read while the library loads.
class _configSysMessage final : public sysconfig, public corestatic {
public:
    _configSysMessage();
    ~_configSysMessage() override;

    /// The other settings object, which the first caller creates while the others wait. Null if that has failed,
    /// and for the thread that is creating it.
    _configSysMessageLog* loadLogConfig();

    /// The same if it exists already.
    [[nodiscard]] _configSysMessageLog* loaded() const { return loadFinished_ ? log_.get() : nullptr; }

    void changed(const wstr& name, const wstr& value) override;

private:
    void readSysMessageFlags();
    void load();

    std::unique_ptr<_configSysMessageLog> log_;
    std::atomic<DWORD> loaderThread_ = 0;
    std::atomic<bool> loadFinished_ = false;
};

extern ProcessWide<_configSysMessage> g_logConfig;

/// Loads the configuration and writes the start line, if no message has done so yet. False when the caller's message
/// has to be dropped.
bool ensureLogRunning();

}  // namespace CORE
