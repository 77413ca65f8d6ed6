#include "workers/announcements.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include <utility>

#include "workers/framework.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr unsigned long kToLocalNodeManager = kWorkerAnnounced | kWorkerPerSession;
constexpr unsigned long kToRemoteNodeManager = kWorkerAnnouncedRemotely | kWorkerPerRemoteSession;

bool wantsLocalAnnouncement(const Worker& worker) {
    return worker.hasAny(kToLocalNodeManager) || g_messaging->hasStartFlag(kStartAnnounceWorkers);
}

wstr nameOnThisMachine(const Worker& worker) {
    if (!worker.hasAny(kWorkerPerSession)) return worker.name();
    return Relaymesh::UserQueueName(worker.name(), coreportable::getSessionId());
}

wstr nameInRemoteSession(const Worker& worker, const MessageChannel& channel) {
    if (!worker.hasAny(kWorkerPerRemoteSession)) return worker.name();
    return Relaymesh::UserQueueName(worker.name(), static_cast<unsigned long>(channel.sessionId.load()));
}

bool asksToRemoveExistingWorker() {
    static const bool enabled =
        wstr::readRegistry(productRegPath() + L"\\EnableProtocolProviderRemoveWorker", L"true").toBool();
    return enabled;
}

void tellNodeManager(MessageChannel& channel, const wchar_t* operation, const PropertyBag& bag) {
    Relaymesh::System()->PostMsg(kSystemQueue, operation, bag, &channel);
}

PropertyBag announcement(const Worker& worker, const wstr& name) {
    PropertyBag bag;
    bag.set(L"Name", name);
    bag.set(L"Description", worker.description());
    bag.setInt(L"Flags", static_cast<int>(worker.flags() & kPlaceholderFlags));
    return bag;
}

/// The previous registration is returned so that its channel is released outside the lock.
Registration exchangeRegistration(Worker& worker, Registration next) {
    const coresync lock{g_messaging->mainLock};
    return std::exchange(worker.registration, std::move(next));
}

bool isInstalled(const Worker& worker) {
    return FindWorker(worker.name()) == &worker;
}

void RegisterWorkerRemote(MessageChannel& channel, Worker& worker, const wstr& name) {
    PropertyBag bag = announcement(worker, name);
    bag.set(L"OriginalName", worker.name());
    PropertyBag whiteList;
    getOperationWhiteList(worker.name(), whiteList);
    if (whiteList.size() > 0) bag.setBag(L"WhiteList", whiteList, false);
    if (asksToRemoveExistingWorker()) bag.setBool(L"RemoveExistingWorker", true);

    tellNodeManager(channel, L"AddWorker", bag);
    exchangeRegistration(worker, {Ref<MessageChannel>::share(&channel), name});
    // A removal that came in between has found nothing to withdraw.
    if (!isInstalled(worker)) withdrawWorker(worker);
}

}  // namespace

void announceNewWorker(const Worker& worker) {
    if (!wantsLocalAnnouncement(worker)) return;
    if (const Ref<MessageChannel> channel = g_messaging->getSessionChannel())
        tellNodeManager(*channel, L"AddWorker", announcement(worker, nameOnThisMachine(worker)));
}

void ReRegisterWorkers(MessageChannel& channel, bool remote) {
    for (const Ref<Worker>& worker : allWorkers()) {
        if (remote ? worker->hasAny(kToRemoteNodeManager) : wantsLocalAnnouncement(*worker))
            RegisterWorkerRemote(channel, *worker,
                                 remote ? nameInRemoteSession(*worker, channel) : nameOnThisMachine(*worker));
    }
}

void withdrawWorker(Worker& worker) {
    const Registration registration = exchangeRegistration(worker, {});
    if (!registration.channel) return;
    PropertyBag bag;
    bag.set(L"Name", registration.name);
    tellNodeManager(*registration.channel, L"RemoveWorker", bag);
}

void announceWhiteList(const Worker& worker, const corestrvec<wchar_t>& operations) {
    coresync lock{g_messaging->mainLock};
    const Registration registration = worker.registration;
    lock.unlock();
    if (!registration.channel || !worker.hasAny(kToLocalNodeManager | kToRemoteNodeManager)) return;

    PropertyBag bag;
    bag.set(L"WorkerName", registration.name);
    bag.setBag(L"OperationList", operationBag(operations), false);
    tellNodeManager(*registration.channel, L"WorkerOperationWhiteList", bag);
}

void forgetRegistrations() {
    for (const Ref<Worker>& worker : allWorkers()) exchangeRegistration(*worker, {});
}

}  // namespace CORE
