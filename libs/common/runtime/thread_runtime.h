/// What all threads of the process share.
#pragma once

#include <relaymesh/corethread.h>

#include <vector>

namespace CORE {

struct ThreadRuntime {
    ThreadRuntime();
    ThreadRuntime(const ThreadRuntime&) = delete;
    ThreadRuntime& operator=(const ThreadRuntime&) = delete;
    ~ThreadRuntime();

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
