// The flat interface: workers, polling, and answering from their callbacks.
#include <relaymesh/log.h>
#include <relaymesh/relaymesh.h>

#include "messaging/messaging_state.h"
#include "workers/flat/flat_state.h"
#include "workers/flat/poll_mode.h"
#include "workers/worker_registry.h"

using namespace CORE;

namespace {

/// Makes `extension` the polled worker of that name; null leaves none.
void setPolledWorker(const wchar_t* name, Ref<WorkerExtension> extension) {
    coresync lock{g_messaging->flatInterfaceLock};
    auto& list = g_flat->polledWorkers;
    const auto before = list;  // Keeps the one that is dropped until the lock is released.
    std::erase_if(list, [&](const auto& listed) { return listed->name.equalsi(name); });
    if (extension) list.push_back(std::move(extension));
    lock.unlock();
}

void startPolling(const Ref<WorkerExtension>& extension) {
    const wchar_t* name = extension->name.c_str();
    if (!extension->attach(name)) return;
    setPolledWorker(name, extension);
    // Only the first waiting message notifies, and it may have come before anybody could poll for it.
    if (const auto worker = FindWorker(name); worker && worker->hasPolledMessage()) extension->notif();
}

int addWorker(const wchar_t* failure, const void* caller, unsigned long flags, const wchar_t* name,
              const wchar_t* description, const WorkerCallbacks& callbacks) {
    try {
        const auto extension = makeRef<WorkerExtension>(name, callbacks);
        AddWorkerImpl({.name = name,
                       .description = description,
                       .flags = flags | kWorkerNoStateNotifications,
                       .factory = MyWorkItemFactory,
                       .extension = extension->name.empty() ? nullptr : extension,
                       .callAddress = caller});
        if (flags & kWorkerPolled) startPolling(extension);
        return true;
    } catch (...) {
        SysMessage(kTrace, L"%s", failure);
        return false;
    }
}

std::vector<Ref<WorkerExtension>> polledWorkers() {
    const coresync lock{g_messaging->flatInterfaceLock};
    return g_flat->polledWorkers;
}

struct RequestDetails {
    explicit RequestDetails(WorkItem& item) : queue{item.getRequestDetails(&hint, &bag)} {}

    wstr* hint = nullptr;
    PropertyBag* bag = nullptr;
    const wstr queue;
};

}  // namespace

int rmx_addWorker(unsigned long flags, const wchar_t* name, const wchar_t* description, WorkerRequestCallback request,
                  WorkerBroadcastCallback broadcast, WorkerAbortCallback abort) {
    return addWorker(L"rmx_addWorker FAILED", __builtin_return_address(0), flags, name, description,
                     {.request = request, .broadcast = broadcast, .abort = abort});
}

int rmx_addWorkerEx(unsigned long flags, const wchar_t* name, const wchar_t* description,
                    WorkerRequestCallbackEx request, WorkerBroadcastCallbackEx broadcast, WorkerAbortCallbackEx abort,
                    void* context) {
    return addWorker(L"rmx_addWorkerEx FAILED", __builtin_return_address(0), flags, name, description,
                     {.context = context, .requestEx = request, .broadcastEx = broadcast, .abortEx = abort});
}

void rmx_removeWorker(const wchar_t* name) {
    const wstr own{name};  // The caller's text may be the one that the worker lent.
    SysMessage(kTrace, L"%s: Removing worker with name '%s'.", L"rmx_removeWorker", own);
    Relaymesh::System()->RemoveWorker(own);
    if (!FindWorker(own)) setPolledWorker(own.c_str(), nullptr);
}

int rmx_workerPoll(const wchar_t* name) {
    if (deliverHeldAnswer()) return true;
    return std::ranges::any_of(
        polledWorkers(), [&](const auto& worker) { return (!name || worker->name.equalsi(name)) && worker->poll(); });
}

void rmx_workerPollNotif(::PollNotifyCallback callback) {
    const coresync lock{g_messaging->flatInterfaceLock};
    g_messaging->pollNotify = callback;
}

const wchar_t* rmx_msgGetDetails(RmxItem* item, const wchar_t** hint, RmxBag** bag, const void** data, size_t* size) {
    const RequestDetails request{*item};
    if (request.queue.empty()) return L"";
    MsgBinary attachment;
    item->GetBinaryRequestData(attachment, /*take=*/false);
    if (hint) *hint = request.hint->c_str();
    if (bag) *bag = request.bag;
    if (data) *data = attachment.data;
    if (size) *size = attachment.size;
    return rmx_msgServiceName(item);
}

const wchar_t* rmx_msgOperationName(RmxItem* item) {
    const wstr* hint = RequestDetails{*item}.hint;
    return hint ? hint->c_str() : L"";
}

RmxBag* rmx_msgParameterBag(RmxItem* item) {
    return RequestDetails{*item}.bag;
}

const wchar_t* rmx_msgServiceName(RmxItem* item) {
    return item->GetExtensionData() ? WorkerExtension::of(*item).name.c_str() : L"";
}

int rmx_msgIsAborted(RmxItem* item) {
    return item->isAborted();
}

int rmx_msgMarkPending(RmxItem* item) {
    return item->KeepWorkItem();
}

void rmx_msgUnmarkPending(RmxItem* item) {
    item->StopKeepWorkItem(true);
}

void rmx_msgSendResponse(RmxItem* item, int success, RmxBag* response, const void* data, size_t size, int take) {
    if (MsgBinary attachment = borrowed(data, size); success && !attachment.empty()) {
        item->SetBinaryResponseData(attachment, take != 0);
    }
    item->StopKeepWorkItem(success != 0, response);
}

void rmx_msgSendResponseFragment(RmxItem* item, RmxBag* bag, const void* data, size_t size, int take) {
    MsgBinary attachment = borrowed(data, size);
    item->SendResponseFragment(*BagOrEmpty{bag}, attachment.empty() ? nullptr : &attachment, take != 0);
}
