#include "workers/worker_waits.h"

#include <relaymesh/log.h>

#include <new>

#include "libs/common/runtime/fault_guard.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

bool isRunning(const wstr& name) {
    const Ref<Worker> worker = FindWorker(name);
    return worker && !worker->isPaused();
}

bool beginsWith(const wstr& name, const wstr& prefix) {
    return name.left(prefix.length()).equalsi(prefix);
}

/// A wait for a per-session name is a wait for the worker behind it.
bool awaits(const WorkerWaitInfo& wait, const wstr& workerName) {
    if (wait.name.equalsi(workerName)) return true;
    const Ref<Worker> worker = FindWorker(wait.name);
    return worker && worker->name().equalsi(workerName);
}

void sendName(WorkItem& asker, const wstr& name) {
    PropertyBag fragment;
    fragment.set(L"QueueName", name);
    asker.SendResponseFragment(fragment);
}

void sendMatchingNames(WorkItem& asker, const std::vector<Ref<Worker>>& workers, const wstr& prefix) {
    for (const Ref<Worker>& worker : workers) {
        if (!worker->isPaused() && beginsWith(worker->name(), prefix)) sendName(asker, worker->name());
    }
}

Ref<WorkerWaitInfo> makeWait(const wstr& name) {
    auto wait = Ref<WorkerWaitInfo>::adopt(new (std::nothrow) WorkerWaitInfo);
    if (wait)
        wait->name = name;
    else
        SysMessage(kError, L"OufOfMem in IsWorkerInstalled");
    return wait;
}

/// Returns the workers that were installed before the wait could be told of them.
std::vector<Ref<Worker>> enlist(const Ref<WorkerWaitInfo>& wait) {
    const coresync lock{g_messaging->mainLock};
    framework().workerWaits.push_back(wait);
    return framework().workers.all();
}

std::vector<Ref<WorkerWaitInfo>> pendingWaits() {
    const coresync lock{g_messaging->mainLock};
    return framework().workerWaits;
}

Ref<WorkItem> askerOf(const WorkerWaitInfo& wait) {
    const coresync lock{g_messaging->mainLock};
    return wait.asker;
}

/// Takes the wait off the list and answers its asker, if it still has one. The caller holds a reference on it.
void finish(WorkerWaitInfo& wait, bool installed) {
    coresync lock{g_messaging->mainLock};
    std::erase_if(framework().workerWaits, [&wait](const Ref<WorkerWaitInfo>& listed) { return listed == &wait; });
    const Ref<WorkItem> asker = std::move(wait.asker);
    lock.unlock();

    if (!asker) return;
    wait.StopTimer();
    if (installed && wait.onInstalled) wait.onInstalled(*asker);
    asker->StopKeepWorkItem(installed);
}

bool waitOnThisThread(const wstr& name, unsigned long timeoutMs) {
    const Ref<WorkerWaitInfo> wait = makeWait(name);
    if (!wait) return false;
    wait->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wait->event) {
        const DWORD error = GetLastError();
        SysMessage(kError, L"IsWorkerInstalled FAILED CreateEvent, error=%s", wstr::formatError(error));
        return false;
    }

    enlist(wait);
    if (!isRunning(name)) g_messaging->WaitForObjectOrShutdown(wait->event.get(), timeoutMs);
    finish(*wait, false);
    return !g_messaging->isShuttingDown() && isRunning(name);
}

void waitForAsker(WorkItem& asker, const wstr& name, unsigned long timeoutMs, bool prefixMatch,
                  InstalledCallback onInstalled) {
    const Ref<WorkerWaitInfo> wait = makeWait(name);
    if (!wait || !asker.KeepWorkItem()) return;
    wait->asker = Ref<WorkItem>::share(&asker);
    wait->prefixMatch = prefixMatch;
    wait->onInstalled = onInstalled;

    const std::vector<Ref<Worker>> present = enlist(wait);
    if (prefixMatch) sendMatchingNames(asker, present, name);

    // Whatever happened before the wait was listed has passed it by.
    if (!prefixMatch && isRunning(name)) return finish(*wait, true);
    if (asker.isAborted() || g_messaging->isShuttingDown()) return finish(*wait, false);
    if (timeoutMs != INFINITE && !runGuarded([&] { wait->StartTimer(timeoutMs); })) finish(*wait, false);
}

}  // namespace

bool WorkerWaitInfo::TimerCallback() {
    finish(*this, false);
    return false;
}

bool IsWorkerInstalledImpl(const wstr& name, unsigned long timeoutMs, WorkItem* asker, bool prefixMatch,
                           InstalledCallback onInstalled) {
    if (!asker) return isRunning(name) || (timeoutMs != 0 && waitOnThisThread(name, timeoutMs));
    if (!prefixMatch && isRunning(name)) return true;

    if (timeoutMs != 0)
        waitForAsker(*asker, name, timeoutMs, prefixMatch, onInstalled);
    else if (prefixMatch)
        sendMatchingNames(*asker, allWorkers(), name);
    return false;
}

void SignalWorkerWaiters(const wstr& name, bool result) {
    for (const Ref<WorkerWaitInfo>& wait : pendingWaits()) {
        if (wait->prefixMatch) {
            if (!result || !beginsWith(name, wait->name)) continue;
            if (const Ref<WorkItem> asker = askerOf(*wait)) sendName(*asker, name);
        } else if (awaits(*wait, name)) {
            if (wait->event)
                SetEvent(wait->event.get());
            else
                finish(*wait, result);
        }
    }
}

void abortWorkerWait(const WorkItem& asker) {
    for (const Ref<WorkerWaitInfo>& wait : pendingWaits()) {
        if (askerOf(*wait) == &asker) finish(*wait, false);
    }
}

void endWorkerWaits() {
    // The shutdown event has already woken the waiting threads.
    for (const Ref<WorkerWaitInfo>& wait : pendingWaits()) finish(*wait, false);
}

}  // namespace CORE
