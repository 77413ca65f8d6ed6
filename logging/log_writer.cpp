#include "logging/log_writer.h"

#include "libs/common/runtime/deadline.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/scope_exit.h"
#include "logging/log_console.h"
#include "logging/log_lifecycle.h"
#include "logging/log_outputs.h"
#include "logging/log_switches.h"

/// Registers with the process's C runtime, whose `exit` calls back while the other threads still live. A DLL's own
/// `atexit` functions run only after they have been killed.
extern "C" __declspec(dllimport) int _crt_atexit(void (*function)());

namespace CORE {

constinit ProcessWide<LogWriter> g_logWriter;

namespace {

constexpr DWORD kFlushLimitMs = 2000;

constinit thread_local bool t_draining = false;

void stopLogWriter() {
    g_logWriter->stop();
}

void writeGuarded(const SysMessageRecord& record, Delivery delivery) {
    runGuarded([&] { writeLogRecord(record, delivery); });
}

void reportWriterFailure(const wchar_t* format) {
    writeLogFailureEvent(wstr::printf(format, wstr::formatError(GetLastError()).c_str()));
}

}  // namespace

void LogWriter::submit(std::unique_ptr<SysMessageRecord> record) {
    // What the writer logs itself comes from the external queue or from a crash report. Queued, the first would feed
    // the hook its own lines for ever, unrecognisably, and the second might never be written.
    if (t_draining || tearingDown()) return writeGuarded(*record, Delivery::Direct);
    if (enqueue(record)) return;
    flush();  // A stopped writer may still have earlier lines of this thread.
    writeLogRecord(*record, Delivery::Direct);
}

bool LogWriter::enqueue(std::unique_ptr<SysMessageRecord>& record) {
    coresync lock{lock_};
    const bool first = state_ == State::Unstarted;
    if (first) state_ = g_logSwitches.writerThread ? State::Queuing : State::Direct;
    if (state_ != State::Queuing) return false;

    SysMessageRecord* added = record.release();
    (oldest_ ? newest_->next : oldest_) = added;
    newest_ = added;
    ++queued_;
    wakeThread();
    lock.unlock();

    if (first) start();
    return true;
}

void LogWriter::start() {
    if (corerunnable_addExitCallback(stopLogWriter) && launchThread()) return;
    stop();
    drain();
}

bool LogWriter::launchThread() {
    wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake_ || !startThread("SysMessage", [this] { run(); })) {
        reportWriterFailure(L"ERROR INITIATING SYSMESSAGE, error=%s");
        return false;
    }
    if (!std::exchange(flushesAtExit_, true)) _crt_atexit(flushLog);  // Starting a thread has pinned the module.
    return true;
}

void LogWriter::stop() {
    const coresync lock{lock_};
    state_ = State::Direct;
    wakeThread();
}

void LogWriter::resume() {
    const coresync lock{lock_};
    if (state_ == State::Ended) state_ = State::Unstarted;
}

void LogWriter::wakeThread() {
    if (std::exchange(asleep_, false)) SetEvent(wake_.get());
}

void LogWriter::run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    for (;;) {
        drain();
        coresync lock{lock_};
        if (oldest_) continue;
        if (state_ == State::Direct) {
            state_ = State::Ended;
            return;
        }
        asleep_ = true;
        lock.unlock();
        awaitRecords();
    }
}

void LogWriter::awaitRecords() {
    if (WaitForSingleObject(wake_.get(), INFINITE) == WAIT_OBJECT_0) return;
    reportWriterFailure(L"ERROR IN SYSMESSAGE WaitForSingleObject, error=%s");
    stop();
}

void LogWriter::drain() {
    t_draining = true;
    const ScopeExit done{[] { t_draining = false; }};
    coresync lock{lock_};
    while (const SysMessageRecord* record = oldest_) {
        lock.unlock();
        writeGuarded(*record, Delivery::Queued);
        lock.lock();
        retireOldest();
    }
}

void LogWriter::retireOldest() {
    delete std::exchange(oldest_, oldest_->next);
    ++written_;
    progress_.notifyAll();
}

void LogWriter::flush() {
    if (t_draining) return;
    const coresync lock{lock_};
    progress_.wait(lock_, kFlushLimitMs, [this, goal = queued_] { return written_ >= goal; });
}

void LogWriter::drainAtExit() {
    // The first record may have been half written. Better to see it twice than to lose it.
    const Deadline deadline{kFlushLimitMs};
    while (oldest_ && !deadline.expired()) {
        writeGuarded(*oldest_, Delivery::Queued);
        retireOldest();
    }
}

void flushLog() {
    g_logWriter->flush();
}

void finishLogAtExit() {
    g_logWriter->drainAtExit();
    releaseConsole();
}

}  // namespace CORE
