#include "logging/log_files.h"

#include <relaymesh/product.h>

#include "libs/common/runtime/fault_guard.h"
#include "logging/log_file_names.h"
#include "logging/log_lifecycle.h"
#include "logging/log_outputs.h"
#include "logging/log_record.h"
#include "logging/log_switches.h"
#include "logging/time_stamp.h"

namespace CORE {
namespace {

constinit thread_local bool t_inFileWork = false;

void writeLogHeader(const LogFile& file) {
    const auto headerLine = [](wstr text) {
        return SysMessageRecord::notice(wstr{GetCurrentThreadId()}, moduleBaseName(), std::move(text)).line();
    };
    wstr header = headerLine(wstr::printf(L"Log for %s", GetInstRole().GetDesc().c_str()));
    header << headerLine(wstr{L"hostname="} + wstr::getComputerNameEx(ComputerNamePhysicalDnsFullyQualified));
    file.write(header._mstr());
}

/// `size` is what the seek to the file's end answered.
void appendLine(LogFile& file, std::optional<uint64_t> size, const mstr& bytes) {
    if (size == 0u && !g_logSwitches.noHeaders) runGuarded([&] { writeLogHeader(file); });
    if (size) file.write(bytes);
    if (g_logSwitches.closeAfterWrite) file.close();
}

}  // namespace

/// One piece of file work, under the lock. The event log reads settings and may log, so it hears of failures only
/// after the lock has been released.
class LogFiles::Work {
public:
    /// `message` is quoted when a file cannot be opened; without one that is not reported.
    Work(corecritsec& lock, const wchar_t* message) : lock_{lock}, message_{message} { t_inFileWork = true; }

    ~Work() {
        t_inFileWork = false;
        lock_.unlock();
        for (const wstr& failure : failures_) runGuarded([&] { writeLogFailureEvent(failure); });
    }

    void openLogFile(LogFile& file, const wstr& path) { openLogFile(file, path, message_); }

    void openLogFile(LogFile& file, const wstr& path, const wchar_t* message) {
        const uintptr_t error = file.open(path);
        if (error != 0 && *message) {
            fail(L"Open file error, errno=0x%p\n\nfile = %s\n\nMessage = %s", error, path.c_str(), message);
        }
    }

    void fail(const wchar_t* format, auto... arguments) {
        runGuarded([&] { failures_.push_back(wstr::printf(format, arguments...)); });
    }

private:
    coresync lock_;
    const wchar_t* message_;
    corestrvec<wchar_t> failures_;
};

/// This process's turn at the files, with the wait for it counted.
class LogFiles::Turn {
public:
    explicit Turn(LogFiles& files) : askedAt_{GetTickCount()}, machine_{files.mutex_} {
        files.lockWaitTicks_ += GetTickCount() - askedAt_;
    }

private:
    DWORD askedAt_;
    coresync machine_;
};

LogFiles::LogFiles(LogMutex& mutex, wstr directory, const wstr& fileNameBase)
    : mutex_{mutex}, directory_{std::move(directory)}, mainBasePath_{directory_ + fileNameBase} {}

void LogFiles::configure(LogFileSettings settings) {
    const coresync lock{lock_};
    settings_ = std::move(settings);
}

void LogFiles::writeLogFiles(const wstr& line, const wstr& levelText) {
    Work work{lock_, line};
    try {
        followDate();
        const mstr bytes = line._mstr();
        writeToDebugLog(bytes, work);
        if (levelText.view() != L"TRACE" && levelText.view() != L"DEBUG") writeToMainLog(bytes, work);
    } catch (const coreException& e) {
        work.fail(L"System error occurred while attempting to log a message\n\nError = %s\n\nMessage = %s",
                  wstr{e}.c_str(), line.c_str());
    } catch (...) {
        work.fail(L"System exception occurred while attempting to log a message\n\nMessage = %s", line.c_str());
    }
}

void LogFiles::followDate() {
    wstr today = localDate(0);
    if (today.view() == currentDate_.view()) return;
    mainFile_.close();
    if (settings_.maxDaysKept > 0) {
        const coresync machine{mutex_};
        deleteMainLogsBefore(mainBasePath_, localDate(settings_.maxDaysKept));
    }
    currentDate_ = std::move(today);
}

void LogFiles::writeToDebugLog(const mstr& bytes, Work& work) {
    if (!debugFile_.isOpen() && !g_logSwitches.debugEnabled) return;
    const Turn turn{*this};
    std::optional<uint64_t> size = debugFile_.seekToEnd();
    if (!debugFile_.isOpen() || (size && isFull(*size))) {
        openDebugLog(work);
        size = debugFile_.seekToEnd();
    }
    appendLine(debugFile_, size, bytes);
}

void LogFiles::writeToMainLog(const mstr& bytes, Work& work) {
    const Turn turn{*this};
    if (!mainFile_.isOpen()) work.openLogFile(mainFile_, mainLogPath());
    appendLine(mainFile_, mainFile_.seekToEnd(), bytes);
}

void LogFiles::openDebugLog(Work& work) {
    debugFile_.close();
    work.openLogFile(debugFile_, selectDateTimeLog(work));
}

bool LogFiles::isFull(uint64_t size) const {
    return settings_.debugSizeLimit != 0 && size >= settings_.debugSizeLimit;
}

bool LogFiles::canContinue(const wstr& debugLog, Work& work) const {
    if (settings_.debugSizeLimit == 0) return true;
    LogFile file;
    work.openLogFile(file, debugLog, L"Opening latest existing log file");
    const std::optional<uint64_t> size = file.seekToEnd();
    return size && !isFull(*size);
}

wstr LogFiles::selectDateTimeLog(Work& work) const {
    const wstr basePath = directory_ + settings_.debugNameBase;
    corestrvec<wchar_t> others = listDebugLogs(basePath);
    wstr chosen = !others.empty() && canContinue(others.back(), work) ? others.back() : newDebugLogName(basePath);

    std::erase(others, chosen);
    if (settings_.maxDebugLogs != 0) deleteOldest(others, settings_.maxDebugLogs - 1);
    return chosen;
}

void LogFiles::writeDebugToggleNotice(bool enabled) {
    const wchar_t* change =
        enabled ? L" ********** Debug log file is enabled for " : L" ********** Debug log file is disabled for ";
    const wstr notice = logTimeStamp() + change + wstr::lastPath(wstr::getModuleName()) + L". **********\r\n";

    Work work{lock_, L""};
    const coresync machine{mutex_};
    if (!debugFile_.isOpen()) openDebugLog(work);
    if (debugFile_.seekToEnd()) debugFile_.write(notice._mstr());
    if (!enabled || g_logSwitches.closeAfterWrite) debugFile_.close();
}

void LogFiles::close() {
    const coresync lock{lock_};
    debugFile_.close();
    mainFile_.close();
}

void LogFiles::closeUnlessBusy() {
    if (const coresync lock{lock_, /*tryOnly=*/true}; lock.lockOwner()) close();
}

wstr LogFiles::mainLogPath() {
    const coresync lock{lock_};
    return mainLogName(mainBasePath_, currentDate_);
}

bool LogFiles::inUseByThisThread() {
    return t_inFileWork;
}

}  // namespace CORE
