// "Broadcast": an event goes to every worker of this process, and once to each process that has registered one here.
#include <relaymesh/log.h>

#include <algorithm>

#include "admin/system_operations.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

void deliverTo(Worker& worker, const PropertyBag& event) {
    auto delivery = std::make_unique<Message>(MessageKind::BroadcastDelivery);
    delivery->queue = worker.name();
    delivery->hint = L"Broadcast";
    if (delivery->CopyBag(event)) worker.enqueue(std::move(delivery));
}

}  // namespace

bool operation::broadcast(const SystemCall& call) {
    const wstr eventClass = call.text(kBroadcastEventClass);
    const wstr eventName = call.text(kBroadcastEventName);
    if (g_messaging->isShuttingDown() || eventClass.empty() || eventName.empty()) return false;
    SysMessage(kTrace, L"System: Broadcast of %s - %s", eventClass, eventName);
    framework().broadcastStatistics.count(eventClass + L"::" + eventName);

    // The process that the event came from has it already.
    std::vector<const MessageChannel*> informed{call.item.GetChannel()};
    for (const Ref<Worker>& worker : allWorkers()) {
        if (!worker->broadcastEnabled) continue;
        MessageChannel* owner = worker->owningChannel();
        if (!owner) {
            deliverTo(*worker, call.request);
        } else if (std::ranges::find(informed, owner) == informed.end()) {
            informed.push_back(owner);
            Relaymesh::System()->PostMsg(kSystemQueue, L"Broadcast", call.request, owner);
        }
    }
    return true;
}

}  // namespace CORE
