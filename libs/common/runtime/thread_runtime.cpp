/*
 * Holds the state that the process's threads share and carries out their shutdown.
 * `corerunnable_shutdownAll` runs the exit callbacks, waits for the group of running threads and
 * then for those that have left it but not yet ended. The timer lock guards the callbacks, the
 * shutdown count and the affinity mask, while the list of leaving threads has a lock of its own.
 * The affinity setting is read when a thread first needs it.
 */
#include "libs/common/runtime/thread_runtime.h"

#include <relaymesh/corelogger.h>
#include <relaymesh/product.h>

#include "libs/common/runtime/deadline.h"
#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/process_objects.h"
#include "libs/common/scope_exit.h"

namespace CORE {

constinit ProcessWide<ThreadRuntime> g_threadRuntime;
constinit corethreadwrapper* corerunnable_defaultThreadWrapper = nullptr;
constinit corethreadwrapper* threadwrapper_deconstructed = nullptr;
constinit uint32_t corerunnable_threadAffinity = kThreadAffinityUnread;

namespace {

/// Threads that no runnable started leave the group by `remove` without saying when they end, and a limit may run out
/// before a thread has ended: they get a moment for their last instructions.
constexpr DWORD kExitGraceMs = 25;

// Atomic, so that `instance` needs no lock; null before the group exists and after it has gone.
constinit std::atomic<corerunnable_allThreadsGroup*> g_allThreads = nullptr;

}  // namespace

ThreadRuntime::ThreadRuntime() {
    corerunnable_defaultThreadWrapper = &defaultWrapper;
}

ThreadRuntime::~ThreadRuntime() {
    // Set in the body, before the members are destroyed, so that the wrapper's own destructor can
    // recognise itself by it.
    threadwrapper_deconstructed = &defaultWrapper;
    // A default wrapper that somebody else has put in place stays.
    if (corerunnable_defaultThreadWrapper == &defaultWrapper) corerunnable_defaultThreadWrapper = nullptr;
}

void LeavingThreads::enterCallingThread() noexcept {
    const HANDLE process = GetCurrentProcess();
    HANDLE thread = nullptr;
    // `GetCurrentThread` gives a pseudo handle that means whichever thread uses it. Others can
    // wait for this thread only through a real handle.
    if (!DuplicateHandle(process, GetCurrentThread(), process, &thread, SYNCHRONIZE, FALSE, 0)) return;
    try {
        Thread leaving{GetCurrentThreadId(), SharedThreadHandle(thread, CloseHandle)};
        const coresync lock{lock_};
        dropEnded();
        threads_.push_back(std::move(leaving));
    } catch (const std::bad_alloc&) {
        // The handle is closed either way: by the shared handle that could not be made, or as `leaving` goes.
    }
}

void LeavingThreads::waitFor(DWORD ms) {
    const Deadline deadline{ms};
    while (!mustNotWait()) {
        coresync lock{lock_};
        dropEnded();
        // The calling thread may be listed itself, and waiting for its own end would use up the
        // whole limit.
        const auto next = std::ranges::find_if(threads_, [](const Thread& t) { return t.id != GetCurrentThreadId(); });
        if (next == threads_.end()) return;
        // The copy keeps the handle open if another thread drops the entry during the wait. The
        // lock has to be released first, or threads could not enter themselves meanwhile.
        const SharedThreadHandle thread = next->handle;
        lock.unlock();
        // The limit covers the whole loop: with 100 ms and a first thread that takes 60, the next
        // gets about 40.
        if (WaitForSingleObject(thread.get(), deadline.remaining()) == WAIT_TIMEOUT) return;
    }
}

void LeavingThreads::dropEnded() {
    // A wait of 0 ms only polls. A failed wait drops the entry as well, so `waitFor` cannot circle
    // around a bad handle.
    std::erase_if(threads_, [](const Thread& t) { return WaitForSingleObject(t.handle.get(), 0) != WAIT_TIMEOUT; });
}

corerunnable_allThreadsGroup::corerunnable_allThreadsGroup() {
    g_allThreads = this;
}

corerunnable_allThreadsGroup::~corerunnable_allThreadsGroup() {
    g_allThreads = nullptr;
}

corerunnable_allThreadsGroup* corerunnable_allThreadsGroup::instance() noexcept {
    return g_allThreads;
}

bool threadsShuttingDown() {
    const coresynctimer lock;
    return tearingDown() || g_threadRuntime->shutdownsInProgress > 0;
}

bool corerunnable_addExitCallback(void (*callback)()) {
    const coresynctimer lock;
    // Check and insertion share one hold of the lock, so a shutdown cannot take the list between
    // them. `threadsShuttingDown` takes the same lock again.
    if (threadsShuttingDown()) return false;
    g_threadRuntime->exitCallbacks.push_back(callback);
    return true;
}

unsigned corerunnable_shutdownAll(unsigned long ms) {
    if (mustNotWait()) return 0;
    ThreadRuntime& runtime = *g_threadRuntime;

    std::vector<void (*)()> callbacks;
    {
        const coresynctimer lock;
        // A count rather than a flag, since shutdowns may overlap and the first to finish must not
        // end the state for the others.
        ++runtime.shutdownsInProgress;
        // Taking the list away makes each registration run once, and lets the callbacks run
        // without the timer lock.
        callbacks.swap(runtime.exitCallbacks);
    }
    const ScopeExit finished{[&runtime] {
        const coresynctimer lock;
        --runtime.shutdownsInProgress;
    }};

    for (const auto callback : callbacks) callback();
    // The clock starts after the callbacks, so their time is not counted. If the group takes 700
    // of 1000 ms, the leaving threads get the remaining 300; the grace period is extra.
    const Deadline deadline{ms};
    runtime.allThreads.wait(ms);
    runtime.leaving.waitFor(deadline.remaining());
    Sleep(kExitGraceMs);
    // Threads that are still in the group; those that are merely leaving are not counted.
    return runtime.allThreads.count();
}

void corerunnable_initThreadAffinity() {
    coresync lock{g_timersync};
    // Replaces the unread mark at once, so a missing or unusable setting ends as 0, which leaves
    // threads as they are, and is not read again by later threads.
    corerunnable_threadAffinity = 0;
    const uint32_t mask =
        wstr::readRegistryPolicyOverride(productRegPath() + L"\\rmxThreadAffinityMask", L"0").toUInt();
    if (mask == 0) return;

    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    const bool known = GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    // Fetched at once, before unlocking or logging can change the last error.
    const DWORD error = GetLastError();
    const bool usable = known && (mask & processMask) != 0;
    if (usable) corerunnable_threadAffinity = mask;
    lock.unlock();

    if (!known) {
        corelogger::error(L"GetProcessAffinityMask FAILED, error=%s", wstr::formatError(error).c_str());
    } else if (!usable) {
        corelogger::error(L"threadAffinity=%u NOT in processAffinityMask=%u", mask, static_cast<uint32_t>(processMask));
    } else {
        corelogger::debug(L"Set threadAffinity=%u (processAffinityMask=%u)", mask, static_cast<uint32_t>(processMask));
        SetThreadAffinityMask(GetCurrentThread(), mask);
    }
}

void applyThreadAffinity() {
    coresync lock{g_timersync};
    const uint32_t mask = corerunnable_threadAffinity;
    lock.unlock();

    // The thread that finds the setting unread gets its affinity within the call that reads it.
    if (mask == kThreadAffinityUnread) {
        corerunnable_initThreadAffinity();
    } else if (mask != 0) {
        SetThreadAffinityMask(GetCurrentThread(), mask);
    }
}

}  // namespace CORE
