/// The queue between the threads that log and the one thread that does the output.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/corethread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/condition.h"
#include "libs/common/unique.h"
#include "logging/log_record.h"

namespace CORE {

/// The first record starts the thread. In lite mode, when the thread cannot start, and once it has been stopped,
/// each caller writes its own record. Nothing is called while the queue's lock is held.
class LogWriter {
public:
    void submit(std::unique_ptr<SysMessageRecord> record);

    /// Waits, for two seconds at most, until the records that are queued now have been written.
    void flush();

    /// Has the thread write what is queued and end.
    void stop();

    /// If the thread has ended, has the next record start a new one.
    void resume();

    /// Writes, for two seconds at most, what the thread left behind when the exit of the process killed it.
    void drainAtExit();

private:
    enum class State : uint8_t { Unstarted, Queuing, Direct, Ended };

    bool enqueue(std::unique_ptr<SysMessageRecord>& record);
    void start();
    bool launchThread();
    void run();
    void awaitRecords();
    void drain();
    void retireOldest();
    void wakeThread();

    corecritsec lock_;
    State state_ = State::Unstarted;
    UniqueHandle wake_;
    bool flushesAtExit_ = false;
    bool asleep_ = false;  ///< Only a sleeping thread is worth the kernel call that sets `wake_`.

    // A bare list that owns its records, because it can be walked whenever a thread is killed. A record stays in it
    // until it has been written.
    SysMessageRecord* oldest_ = nullptr;
    SysMessageRecord* newest_ = nullptr;

    uint64_t queued_ = 0;
    uint64_t written_ = 0;
    Condition progress_;
};

extern ProcessWide<LogWriter> g_logWriter;

}  // namespace CORE
