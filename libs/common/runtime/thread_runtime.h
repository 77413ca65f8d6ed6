/// What all threads of the process share.
#pragma once

#include <relaymesh/corethread.h>

#include <vector>

namespace CORE {

/// Threads that a runnable started and that have left the all-threads group, but may not have ended: after that they
/// still return through the C runtime and are detached from every module. Whoever shuts down waits for them too, since
/// the process may end as soon as that returns, and a thread that is still ending then can take the process with it.
class LeavingThreads {
public:
    /// The calling thread enters itself before it leaves the group, so that it is always to be found in one of them.
    /// Without a handle or the memory to list it, the thread goes unlisted, as before there was a list.
    void enterCallingThread() noexcept;
    /// Waits until every one but the calling thread has ended, or for `ms`.
    void waitFor(DWORD ms);

private:
    struct Thread {
        DWORD id;
        SharedThreadHandle handle;
    };

    /// Drops those that have ended, so that the list holds only a few however long the process runs.
    void dropEnded();

    corecritsec lock_;
    std::vector<Thread> threads_;  // guarded by lock_
};

struct ThreadRuntime {
    ThreadRuntime();
    ThreadRuntime(const ThreadRuntime&) = delete;
    ThreadRuntime& operator=(const ThreadRuntime&) = delete;
    ~ThreadRuntime();

    LeavingThreads leaving;  // before the group, so that it outlives it
    corerunnable_allThreadsGroup allThreads;
    threadwrapper defaultWrapper;

    // Guarded by g_timersync.
    std::vector<void (*)()> exitCallbacks;
    int shutdownsInProgress = 0;
};

/// Whether `corerunnable_shutdownAll` is in progress.
[[nodiscard]] bool threadsShuttingDown();

/// Gives the calling thread the configured affinity, reading the setting if nobody has yet.
void applyThreadAffinity();

}  // namespace CORE
