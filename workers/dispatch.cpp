// Which worker gets a message, whether it may, and on which thread it runs.
#include "workers/dispatch.h"

#include <relaymesh/log.h>

#include "messaging/filters/filter_run.h"
#include "messaging/handler/current_handler.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

void refuseAsUnknown(Message& message, const wstr& target, SysMessageType level) {
    if (g_messaging->isShuttingDown()) return message.AnswerWith(respType::ShuttingDown);
    SysMessage(level, L"Unable to locate queue %s with hint %s.", target, message.hint);
    message.AnswerWith(respType::NoQueueHandler);
}

/// A worker that peers log in to with a certificate takes nothing from a peer that logged in some other way.
bool acceptsLogin(const Worker& worker, const MessageChannel* channel) {
    if (!channel || worker.authSettings().size() == 0) return true;
    return channel->authSetup.size() > 0 || worker.authSettings().getBool(kAllowOtherAuthPackages, false);
}

bool isVisible(const Worker& worker, const MessageChannel* channel) {
    switch (worker.visibility.load()) {
        case WorkItem::Everyone: return true;
        case WorkItem::ThisMachine: return !channel || channel->IsLocalPeer();
        case WorkItem::ThisProcess: return !channel;
        default: return false;
    }
}

/// The worker that is to get the message. Null when there is none for this sender; the message is then answered.
Ref<Worker> admit(Message& message, const wstr& target) {
    Ref<Worker> worker = FindWorker(target);
    // A post that lost a closing channel is still its peer's, and no more visible than that peer's other messages.
    const MessageChannel* channel = message.GetSenderChannel();
    if (worker && !acceptsLogin(*worker, channel)) {
        SysMessage(kWarn, L"CertSsl restricted worker %s got msg from other channel", target);
        message.AnswerWith(respType::NotAuthorized);
        return nullptr;
    }
    if (worker) worker->NotifyWorkerVisibility();
    if (!worker || !isVisible(*worker, channel)) {
        refuseAsUnknown(message, target, kDebug);
        return nullptr;
    }

    ++framework().dispatchTotalCount;
    if (!message.GetChannel()) ++framework().dispatchLocalCount;
    worker->statistics.count(message.hint);
    return worker;
}

/// A handler that sends a synchronous request may occupy the very thread that the request would be queued for, so such
/// a request runs in place.
void deliver(Worker& worker, MessagePtr message) {
    const CurrentHandler sender = message->kind == MessageKind::Request ? CurrentHandler::get() : CurrentHandler{};
    if (worker.isPolled()) {
        if (sender == CurrentHandler::polled())
            return static_cast<void>(worker.ProcessWorkerMessage(std::move(message)));
    } else if (worker.isSerial()) {
        if (sender == CurrentHandler::serial(&worker)) return worker.QueueHandler(std::move(message));
    } else if (sender) {
        return DispatchQueueHandler(std::move(message));
    }
    worker.enqueue(std::move(message));
}

/// A peer chooses both its program's name and its workers'. One that could close the route early would send the
/// message, which is not authorised again, to a queue of the peer's choosing.
bool fitsInRoute(const wstr& name) {
    return !name.empty() && name.view().find_first_of(L"[]\\,") == wstr::npos;
}

/// The name of the route to the process behind a placeholder; empty when none can be written.
wstr routeToOwner(const Worker& placeholder) {
    const PeerIdentity& owner = placeholder.owningChannel()->peer();
    if (fitsInRoute(owner.exe)) return owner.exe + L"\\" + wstr{owner.session} + L"\\" + wstr{owner.pid};
    return fitsInRoute(placeholder.name()) ? wstr{L"\\"} + placeholder.name() : wstr{};
}

/// False when there is no way to address the owner; the message is then answered.
bool addressToOwner(Message& message, const Worker& placeholder) {
    wstr target = message.GetTargetQueue();
    const wstr route = routeToOwner(placeholder);
    if (route.empty()) {
        failRouting(message, target);
        return false;
    }

    if (!placeholder.ownerName().empty() && placeholder.ownerName().view() != placeholder.name().view())
        target.findiAndReplace(placeholder.name(), placeholder.ownerName());
    message.SetTargetQueue(MessageHandler::AddRouting(target, route));
    message.SetOwnerChannel(placeholder.owningChannel());
    message.peerRouted = false;
    return true;
}

bool heldForDirectChannel(MessagePtr& message, Worker& placeholder) {
    return framework().optimizeDoubleHops && message->GetChannel() && g_workerHooks.holdForDirectChannel &&
           g_workerHooks.holdForDirectChannel(message, placeholder);
}

void dispatchAfresh(MessagePtr message, const wstr& target) {
    if (!DispatchToWorker(message, target)) RouteMessage(std::move(message));
}

bool runsOnDispatchQueue(const Worker& worker) {
    return !worker.hasAny(kWorkerSerial | kWorkerPolled) && !worker.owningChannel();
}

}  // namespace

bool DispatchToWorker(MessagePtr& message, const wstr& target) {
    const Ref<Worker> worker = admit(*message, target);
    if (worker && !worker->owningChannel())
        deliver(*worker, std::move(message));
    else if (worker && !heldForDirectChannel(message, *worker) && addressToOwner(*message, *worker))
        return false;
    message.reset();
    return true;
}

bool admitsPeer(Worker& worker, const MessageChannel& channel) {
    if (!acceptsLogin(worker, &channel)) return false;
    worker.NotifyWorkerVisibility();
    return isVisible(worker, &channel);
}

bool passesFilters(MessagePtr& message, const wstr& target, const Worker* worker) {
    if (!RunRequestFilters(*message)) return false;
    if (!message->filtersRan) return true;

    const wstr newTarget = message->GetTargetQueue();
    if (newTarget.view() == target.view() || (worker && FindWorker(newTarget) == worker)) return true;
    dispatchAfresh(std::move(message), newTarget);
    return false;
}

void DispatchQueueHandler(MessagePtr message) {
    if (message->kind == MessageKind::FastPath) return DispatchMessageFast(std::move(message));
    if (g_messaging->isShuttingDown()) return message->AnswerWith(respType::ShuttingDown);

    const CurrentHandlerScope handlerScope;
    const wstr target = message->GetTargetQueue();
    const Ref<Worker> worker = FindWorker(target);
    if (!passesFilters(message, target, worker.get())) return;
    if (!worker) return refuseAsUnknown(*message, target, kError);

    // While the message waited, its queue may have been removed and added again as one of another kind.
    if (!runsOnDispatchQueue(*worker)) return dispatchAfresh(std::move(message), target);
    if (worker->isPaused()) return message->AnswerWith(respType::QueuePaused);
    worker->ProcessWorkerMessage(std::move(message));
}

void enqueueForDispatch(MessagePtr message) {
    if (const Ref<MessageQueue> dispatchQueue = g_messaging->dispatchQueue.get())
        dispatchQueue->DispatchEnqueue(std::move(message));
    else
        message->AnswerWith(respType::ShuttingDown);
}

void CreateDispatchQueue(unsigned threads, unsigned threshold) {
    const auto handler = [](MessagePtr message, void*) { DispatchQueueHandler(std::move(message)); };
    g_messaging->dispatchQueue.exchange(
        makeRef<MessageQueue>(MessageQueue::kThreadName, handler, nullptr, threads, threshold));
    if (!g_workerHooks.systemWorkerFactory) return;
    AddWorkerImpl(
        {.name = kSystemQueue, .description = kSystemQueueDescription, .factory = g_workerHooks.systemWorkerFactory});
}

}  // namespace CORE
