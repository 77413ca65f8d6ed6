// Questions about the workers of the process, and the post that waits for one.
#include <relaymesh/coreportable.h>

#include <optional>

#include "admin/system_operations.h"
#include "libs/common/scope_exit.h"
#include "security/authorization.h"
#include "workers/dispatch.h"
#include "workers/framework.h"
#include "workers/work_item_int.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr wchar_t kQueueName[] = L"QueueName";
constexpr wchar_t kTimeout[] = L"Timeout";
constexpr wchar_t kMissingQueueName[] = L"Missing QueueName property";

bool isVisibleTo(const WorkItem& request, const Worker& worker) {
    switch (worker.visibility.load()) {
        case WorkItem::Everyone: return true;
        case WorkItem::ThisMachine: return request.msgIsSameMachine();
        case WorkItem::ThisProcess: return request.msgIsLocal();
        default: return false;
    }
}

wstr kindOf(const Worker& worker) {
    if (const MessageChannel* owner = worker.owningChannel()) {
        // Before its negotiation a channel knows nothing of the process behind it.
        if (!owner->isAuthenticated()) return L"remote";
        return wstr::printf(L"remote exe=%s, pid=%u", owner->peer().exe.c_str(), owner->peer().pid);
    }
    if (worker.isPolled()) return L"polled";
    return worker.isSerial() ? L"serial" : L"pooled";
}

Ref<Worker> workerNamed(const wstr& name) {
    const coresync lock{g_messaging->mainLock};
    return Ref<Worker>::share(framework().workers.named(name));
}

/// What an administrator learns of the user behind a worker: the peer's for a worker of another process, the
/// requester's own for one of this process, which the requester asks on behalf of. Nothing for anybody else.
std::optional<wstr> ownerUserFor(WorkItem& request, const MessageChannel* owner) {
    if (!request.Impersonate()) return std::nullopt;
    const ScopeExit revert{[&request] { request.RevertToSelf(); }};
    int member = FALSE;
    if (!coreportable::IsMemberOfAdministratorsGroup(nullptr, member) || !member) return std::nullopt;
    return owner ? owner->peer().user : coreportable::getUserDomainName();
}

/// True when the worker runs now. Otherwise the item may have been kept, to be answered when its wait ends.
bool awaitWorker(const SystemCall& call, InstalledCallback onInstalled) {
    const wstr name = call.text(kQueueName);
    const bool prefixMatch = call.request.getBool(L"prefixMatch", false);
    if (name.empty() && !prefixMatch) return call.fail(kMissingQueueName);
    return IsWorkerInstalledImpl(name, call.number(kTimeout, 0), &call.item, prefixMatch, onInstalled);
}

/// The thread that installed the worker may be the host's, and is no place for the authorisation. So the request takes
/// its turn on the dispatch queue once more, this time without a wait.
void serveAgain(WorkItem& asker) {
    auto again = std::make_unique<Message>(*asker.get_pint()->request());
    again->bag.remove(kTimeout, /*all=*/true);
    asker.get_pint()->markForwarded();
    enqueueForDispatch(std::move(again));
}

}  // namespace

bool operation::list(const SystemCall& call) {
    for (const Ref<Worker>& worker : allWorkers()) {
        worker->NotifyWorkerVisibility();
        if (!isVisibleTo(call.item, *worker)) continue;
        const wchar_t* persistence = worker->hasAny(kWorkerPersistent) ? L", persistent" : L"";
        call.response.add(worker->name(), worker->description() + L" (" + kindOf(*worker) + persistence + L")");
    }
    return true;
}

bool operation::queryWorker(const SystemCall& call) {
    const wstr name = call.text(kQueueName);
    if (name.empty()) return call.fail(kMissingQueueName);
    const Ref<Worker> worker = workerNamed(name);
    if (!worker) return call.fail(L"Worker not installed");

    const MessageChannel* owner = worker->owningChannel();
    call.response.setBool(L"remote", owner != nullptr);
    call.response.setInt64(L"pid", owner ? owner->peer().pid : GetCurrentProcessId());
    call.response.set(L"exe", owner ? owner->peer().exe : GetExeBaseName());
    call.response.setInt64(L"flags", worker->flags());
    if (const std::optional<wstr> user = ownerUserFor(call.item, owner)) call.response.set(L"UserDomainName", *user);
    return true;
}

bool operation::isWorkerInstalled(const SystemCall& call) {
    return awaitWorker(call, nullptr);
}

bool operation::waitForServerAndPostMsg(const SystemCall& call) {
    if (!awaitWorker(call, serveAgain)) return false;

    const wstr queue = call.text(kQueueName);
    const wstr hint = call.text(L"QueueHint");
    const PropertyBag body = call.messageBody();
    if (!authorizePostOnBehalf(*call.item.get_pint()->request(), queue, hint, body)) return call.denyAccess();
    Relaymesh::System()->PostMsg(queue, hint, body);
    return true;
}

}  // namespace CORE
