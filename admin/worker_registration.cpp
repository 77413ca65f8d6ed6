// How another process registers its workers here, and changes them afterwards.
#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include "admin/system_operations.h"
#include "admin/worker_guards.h"
#include "workers/framework.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr wchar_t kMissingName[] = L"Missing Name property";
constexpr wchar_t kWorkerNotFound[] = L"Worker not found";

/// The item of a placeholder. Requests go on to the worker's own process, so it only ever hears of state changes.
class remoteWorker final : public WorkItem {
public:
    static WorkItem* create() { return new remoteWorker; }
};

wstr nameOf(const MessageChannel* channel) {
    return channel ? channel->name() : wstr{};
}

corestrvec<wchar_t> itemNames(const PropertyBag& bag) {
    corestrvec<wchar_t> names;
    for (size_t i = 0; i < bag.size(); ++i) names.push_back(bag.getName(i));
    return names;
}

Ref<Worker> makePlaceholder(const SystemCall& call, const wstr& name) {
    const auto channel = Ref<MessageChannel>::share(call.sender());
    return makeRef<Worker>(WorkerSpec{
        .name = name,
        .description = call.text(L"Description"),
        .flags = static_cast<unsigned long>(call.request.getInt(L"Flags", 0)) & kPlaceholderFlags,
        .factory = remoteWorker::create,
        .owningChannel = channel,
        .ownerName = channel ? call.request.get(L"OriginalName", name) : wstr{},
    });
}

bool removeForSender(const WorkItem& request, Worker& worker) {
    const MessageChannel* channel = request.get_pint()->senderChannel();
    if (channel && worker.name().equalsi(kSystemQueue)) {
        SysMessage(kWarn, L"SystemWorker::RemoveWorker(): Channel %s (0x%p): The System queue cannot be removed",
                   nameOf(channel), channel);
        return false;
    }
    if (!passesOwnerCheck(request, worker)) return false;

    uninstallWorker(worker);
    SysMessage(kTrace, L"SystemWorker::RemoveWorker(): Channel %s (0x%p): Worker removed name=%s, originalName=%s",
               nameOf(channel), channel, worker.name(), worker.ownerName());
    return true;
}

bool refuseClosingChannel(const MessageChannel* channel, const wstr& name) {
    SysMessage(kError,
               L"SystemWorker::AddWorker(): Channel %s (0x%p): Failed to add worker %s as the channel is closing.",
               nameOf(channel), channel, name);
    return false;
}

bool install(const SystemCall& call, const Ref<Worker>& placeholder) {
    const MessageChannel* channel = placeholder->owningChannel();
    try {
        const bool installed = InstallWorker(placeholder, itemNames(call.request.getBag(L"WhiteList")));
        if (!installed && !g_messaging->isShuttingDown()) return refuseClosingChannel(channel, placeholder->name());
    } catch (const coreException&) {
        call.fail(L"Worker already exist");
        SysMessage(kError, L"SystemWorker::AddWorker(): Channel %s (0x%p): Failed to add worker %s as %s",
                   nameOf(channel), channel, placeholder->name(), call.response.getErrorText());
        return false;
    }
    SysMessage(kTrace,
               L"SystemWorker::AddWorker(): Channel %s (0x%p): Worker added name=%s, originalName=%s, flags=0x%x",
               nameOf(channel), channel, placeholder->name(), placeholder->ownerName(), placeholder->flags());
    return true;
}

bool setWorkerPaused(const SystemCall& call, bool paused) {
    const wstr name = call.text(L"QueueName");
    if (name.empty()) return call.fail(L"QueueName is mandatory");
    const Ref<Worker> worker = FindWorker(name);
    if (!worker) return call.fail(kWorkerNotFound);
    if (worker->name().equalsi(kSystemQueue)) return call.fail(L"Cannot pause/resume the System queue");
    if (worker->isPaused() == paused) return true;
    if (!mayPauseAndResume(call.item, *worker)) return false;

    if (worker->setPaused(paused)) announceState(*worker);
    if (!paused) SignalWorkerWaiters(worker->name(), true);
    return true;
}

}  // namespace

bool operation::addWorker(const SystemCall& call) {
    const MessageChannel* channel = call.sender();
    const wstr name = call.text(L"Name").trim();
    if (name.empty()) {
        SysMessage(kError, L"SystemWorker::AddWorker(): Channel %s (0x%p): Failed to add worker %s as %s.",
                   nameOf(channel), channel, name, kMissingName);
        return call.fail(kMissingName);
    }
    if (!passesSecuredCheck(call.item, name)) return false;
    if (channel && channel->IsClosing()) return refuseClosingChannel(channel, name);

    const Ref<Worker> placeholder = makePlaceholder(call, name);
    if (placeholder->hasAny(kWorkerReplacesAnnounced)) {
        PropertyBag ignored;
        operation::removeWorker({call.item, call.request, ignored});
    }
    return install(call, placeholder);
}

bool operation::workerOperationWhiteList(const SystemCall& call) {
    const corestrvec<wchar_t> operations = itemNames(call.request.getBag(L"OperationList"));
    // Under the lock, so that the list cannot pass to a later worker of the same name.
    const coresync lock{g_messaging->mainLock};
    const wstr name = call.text(L"WorkerName");
    const Worker* worker = framework().workers.find(name);
    if (!worker || worker->owningChannel() != call.sender()) return false;
    setOperationWhiteList(name, operations);
    return true;
}

bool operation::removeWorker(const SystemCall& call) {
    const wstr name = call.text(L"Name");
    if (name.empty()) return call.fail(kMissingName);
    const Ref<Worker> worker = FindWorker(name);
    return worker ? removeForSender(call.item, *worker) : call.fail(kWorkerNotFound);
}

bool operation::pauseWorker(const SystemCall& call) {
    return setWorkerPaused(call, true);
}

bool operation::resumeWorker(const SystemCall& call) {
    return setWorkerPaused(call, false);
}

}  // namespace CORE
