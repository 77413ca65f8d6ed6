/// The two open log files of this process: the main log of the day, and the current debug log.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>

#include <atomic>
#include <cstdint>

#include "logging/log_file.h"
#include "logging/log_mutex.h"

namespace CORE {

struct LogFileSettings {
    wstr debugNameBase;
    uint64_t debugSizeLimit = 0;  ///< In bytes; 0 for none.
    uint32_t maxDebugLogs = 0;    ///< 0 keeps all.
    int maxDaysKept = 0;          ///< 0 or less keeps all.
};

/// Other processes write to the same files, so each step is made under the machine-wide mutex. Any thread may call;
/// a failure goes to the event log and never to the caller.
class LogFiles {
public:
    /// `directory` ends with a backslash. Nothing is opened before a line needs it.
    LogFiles(LogMutex& mutex, wstr directory, const wstr& fileNameBase);

    void configure(LogFileSettings settings);

    /// Writes the line to the debug log while that is enabled and, unless `levelText` is that of the trace or debug
    /// level, to the main log.
    void writeLogFiles(const wstr& line, const wstr& levelText);

    /// Says in the debug log that it has just been switched on or off.
    void writeDebugToggleNotice(bool enabled);

    void close();
    void closeUnlessBusy();

    [[nodiscard]] wstr mainLogPath();

    /// The milliseconds that writes have waited for the mutex since the last call.
    DWORD takeLockWaitTicks() { return lockWaitTicks_.exchange(0); }

    /// Whether the calling thread is in the middle of file work, where a message of its own has to be dropped.
    [[nodiscard]] static bool inUseByThisThread();

private:
    class Work;
    class Turn;

    void followDate();
    void writeToDebugLog(const mstr& bytes, Work& work);
    void writeToMainLog(const mstr& bytes, Work& work);
    void openDebugLog(Work& work);
    [[nodiscard]] bool isFull(uint64_t size) const;
    [[nodiscard]] bool canContinue(const wstr& debugLog, Work& work) const;
    [[nodiscard]] wstr selectDateTimeLog(Work& work) const;

    LogMutex& mutex_;
    const wstr directory_;
    const wstr mainBasePath_;
    std::atomic<DWORD> lockWaitTicks_ = 0;

    corecritsec lock_;  ///< Guards all that follows.
    LogFileSettings settings_;
    wstr currentDate_;
    LogFile debugFile_;
    LogFile mainFile_;
};

}  // namespace CORE
