#include "workers/worker_registry.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

#include "workers/announcements.h"
#include "workers/framework.h"
#include "workers/white_lists.h"

namespace CORE {
namespace {

// A queue's white list comes and goes with its entry in the map, under the same lock, so that it never touches that of
// an earlier or later worker of the same name.

bool publish(const Ref<Worker>& worker, const corestrvec<wchar_t>& whiteListedOperations) {
    const coresync lock{g_messaging->mainLock};
    if (g_messaging->isShuttingDown()) return false;
    if (!g_messaging->dispatchQueue.get()) throw coreException(L"Cannot add Worker for simple client");
    if (framework().workers.find(worker->name())) throw coreException(L"Worker already installed");
    // The clean-up after that channel may have run already, and would then never remove this placeholder.
    if (worker->owningChannel() && worker->owningChannel()->IsClosing()) return false;
    if (!worker->open()) throw coreException(L"Worker persistent file failure");

    framework().workers.insert(worker);
    if (worker->hasAny(kWorkerWhiteListed)) setQueueWhiteListed(worker->name(), true);
    if (!whiteListedOperations.empty()) setOperationWhiteList(worker->name(), whiteListedOperations);
    return true;
}

/// True for the one caller that is to shut the worker down.
bool unpublish(Worker& worker) {
    const coresync lock{g_messaging->mainLock};
    if (framework().workers.named(worker.name()) != &worker) return false;
    setQueueWhiteListed(worker.name(), false);
    framework().workers.erase(worker);
    return true;
}

void retire(Worker& worker) {
    withdrawWorker(worker);
    worker.ShutdownWorker();
}

Ref<Worker> workerToRemove(const wstr& name) {
    const wstr perSessionName = Relaymesh::UserQueueName(name, coreportable::getSessionId());
    const coresync lock{g_messaging->mainLock};
    if (Worker* worker = framework().workers.named(name)) return Ref<Worker>::share(worker);
    Worker* worker = framework().workers.named(perSessionName);
    return Ref<Worker>::share(worker && worker->hasAny(kWorkerPerSession) ? worker : nullptr);
}

void tellOwningProcess(const Worker& placeholder) {
    auto post = std::make_unique<Message>(MessageKind::Post);
    post->queue = kSystemQueue;
    post->hint = placeholder.isPaused() ? L"PauseWorker" : L"ResumeWorker";
    post->bag.set(L"QueueName", placeholder.name());
    post->SetSendChannel(placeholder.owningChannel());
    placeholder.owningChannel()->QueueSend(std::move(post));
}

void setAllPaused(bool paused) {
    coresync lock{g_messaging->mainLock};
    const bool wasPaused = framework().paused.exchange(paused);
    std::vector<Ref<Worker>> changed;
    for (Ref<Worker>& worker : framework().workers.all()) {
        if (!worker->name().equalsi(kSystemQueue) && worker->setPaused(paused)) changed.push_back(std::move(worker));
    }
    lock.unlock();

    if (wasPaused != paused) SysMessage(kInfo, paused ? L"Relaymesh Paused" : L"Relaymesh Continued");
    for (const Ref<Worker>& worker : changed) announceState(*worker);
}

}  // namespace

Ref<Worker> FindWorker(std::wstring_view name) {
    const coresync lock{g_messaging->mainLock};
    return Ref<Worker>::share(framework().workers.find(name));
}

Ref<MessageChannel> owningChannelOf(const wstr& name) {
    const Ref<Worker> worker = FindWorker(name);
    return Ref<MessageChannel>::share(worker ? worker->owningChannel() : nullptr);
}

std::vector<Ref<Worker>> allWorkers() {
    const coresync lock{g_messaging->mainLock};
    return framework().workers.all();
}

void AddWorkerImpl(WorkerSpec spec) {
    if (spec.name.empty()) {
        // No worker has come to exist, so the reference on the extension is still the caller's.
        static_cast<void>(spec.extension.detach());
        throw coreException(L"Worker must have a name");
    }
    const auto worker = makeRef<Worker>(std::move(spec));
    if (InstallWorker(worker)) announceNewWorker(*worker);
}

bool InstallWorker(const Ref<Worker>& worker, const corestrvec<wchar_t>& whiteListedOperations) {
    if (!publish(worker, whiteListedOperations)) return false;
    SysMessage(kDebug, L"Relaymesh Worker Added, Name=%s, Description=%s, Channel=%p", worker->name(),
               worker->description(), worker->owningChannel());
    worker->notifyInstalled();
    if (!worker->isPaused()) SignalWorkerWaiters(worker->name(), true);
    return true;
}

bool uninstallWorker(Worker& worker) {
    if (!unpublish(worker)) return false;
    SignalWorkerWaiters(worker.name(), false);
    SysMessage(kDebug, L"Relaymesh Worker Shutdown, Name=%s, Channel=%p", worker.name(), worker.owningChannel());
    retire(worker);
    return true;
}

void RelaymeshInt::RemoveWorker(const wstr& name) {
    const Ref<Worker> worker = workerToRemove(name);
    if (!worker || !uninstallWorker(*worker))
        SysMessage(kError, L"%s: Unable to find worker '%s' to shut down.", L"CORE::RelaymeshInt::RemoveWorker", name);
}

void announceState(Worker& worker) {
    if (worker.owningChannel())
        tellOwningProcess(worker);
    else
        worker.NotifyWorkerState();
}

void PauseImpl() {
    setAllPaused(true);
}

void ContinueImpl() {
    setAllPaused(false);
}

void stopWorkers() {
    endWorkerWaits();
    for (const Ref<Worker>& worker : allWorkers()) {
        if (unpublish(*worker)) retire(*worker);
    }

    coresync lock{g_messaging->mainLock};
    const Ref<MessageQueue> dispatchQueue = g_messaging->dispatchQueue.exchange(nullptr);
    lock.unlock();
    if (dispatchQueue) dispatchQueue->Shutdown(false);
}

void workersOnChannelDelete(MessageChannel& channel) {
    forgetRegistrations();
    for (const Ref<Worker>& worker : allWorkers()) {
        if (worker->owningChannel() != &channel) {
            worker->AbortChannelWorkItems(channel);
        } else if (unpublish(*worker)) {
            SysMessage(kDebug, L"Relaymesh Worker Shutdown OnChannelDelete, Name=%s", worker->name());
            retire(*worker);
        }
    }
}

}  // namespace CORE
