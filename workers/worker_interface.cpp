// The members of the framework object through which a host manages its workers.
#include <relaymesh/relaymesh.h>

#include "libs/common/runtime/fault_guard.h"
#include "messaging/routing/route_lookup.h"
#include "workers/announcements.h"
#include "workers/framework.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr unsigned long flagIf(bool wanted, WorkerFlags flag) {
    return wanted ? flag : kWorkerPooled;
}

bool askNodeManager(MessageChannel& channel, const wstr& name, unsigned long timeoutMs) {
    bool installed = false;
    runGuarded([&] {
        PropertyBag query;
        query.set(L"QueueName", name);
        query.setInt(L"Timeout", static_cast<int>(timeoutMs));
        PropertyBag answer;
        installed = Relaymesh::System()->SendMsg(kSystemQueue, L"IsWorkerInstalled", query, answer, nullptr, nullptr,
                                                 &channel) == respType::Ok;
    });
    return installed;
}

}  // namespace

// Each form records its own caller, by which the workers that a plug-in forgets are found when it is unloaded.

void Relaymesh::AddWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description, unsigned long flags,
                          coreref* extension) {
    AddWorkerImpl({.name = name,
                   .description = description,
                   .flags = flags,
                   .factory = factory,
                   .extension = Ref<coreref>::adopt(extension),
                   .callAddress = __builtin_return_address(0)});
}

void Relaymesh::AddWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description, bool pooled,
                          bool paused, bool perSession, bool noStateNotifications) {
    AddWorkerImpl({.name = name,
                   .description = description,
                   .flags = flagIf(!pooled, kWorkerSerial) | flagIf(paused, kWorkerPaused) |
                            flagIf(perSession, kWorkerPerSession) |
                            flagIf(noStateNotifications, kWorkerNoStateNotifications),
                   .factory = factory,
                   .callAddress = __builtin_return_address(0)});
}

void Relaymesh::AddWorkerEx(WorkItemFactoryEx factory, void* context, const wchar_t* name, const wchar_t* description,
                            unsigned long flags, coreref* extension) {
    AddWorkerImpl({.name = name,
                   .description = description,
                   .flags = flags,
                   .factoryWithContext = factory,
                   .context = context,
                   .extension = Ref<coreref>::adopt(extension),
                   .callAddress = __builtin_return_address(0)});
}

void Relaymesh::AddWorkerCertSsl(WorkItemFactoryEx factory, void* context, const wchar_t* name,
                                 const wchar_t* description, PropertyBag settings, bool allowOtherAuthPackages,
                                 unsigned long flags, coreref* extension) {
    settings.set(L"authPackage", L"CERTSSL");
    settings.set(L"workerName", name);
    settings.setBool(kAllowOtherAuthPackages, allowOtherAuthPackages);
    AddWorkerImpl({.name = name,
                   .description = description,
                   .flags = flags,
                   .factoryWithContext = factory,
                   .context = context,
                   .extension = Ref<coreref>::adopt(extension),
                   .authSettings = settings,
                   .callAddress = __builtin_return_address(0)});
}

void Relaymesh::AddPersistentWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description,
                                    bool paused, bool perSession) {
    AddWorkerImpl({.name = name,
                   .description = description,
                   .flags = kWorkerPersistent | flagIf(paused, kWorkerPaused) | flagIf(perSession, kWorkerPerSession),
                   .factory = factory,
                   .callAddress = __builtin_return_address(0)});
}

void Relaymesh::RemoveWorker(wstr name, bool /*unused*/) {
    framework().RemoveWorker(name);
}

bool Relaymesh::IsWorkerInstalled(wstr name, unsigned long timeoutMs) {
    if (g_messaging->hasStartFlag(kStartAnnounceWorkers) || IsLocalAutoQueue(name)) {
        if (const Ref<MessageChannel> channel = g_messaging->getSessionChannel())
            return askNodeManager(*channel, name, timeoutMs);
    }
    return IsWorkerInstalledImpl(name, timeoutMs);
}

bool Relaymesh::WorkerOperationWhiteList(const wchar_t* queue, corestrvec<wchar_t>& operations) {
    const wstr name{queue};
    setOperationWhiteList(name, operations);
    if (const Ref<Worker> worker = FindWorker(name)) announceWhiteList(*worker, operations);
    return true;
}

void Relaymesh::Pause() {
    PauseImpl();
}

void Relaymesh::Continue() {
    ContinueImpl();
}

wstr Relaymesh::UserQueueName(const wchar_t* name, unsigned long sessionId) {
    return wstr{name} + wstr{sessionId};
}

wstr Relaymesh::WorkerPlainName(const wchar_t* name) {
    const wstr given{name};
    const Ref<Worker> worker = FindWorker(given);
    return worker && worker->hasAny(kWorkerPerSession) ? wstr{withoutSessionId(given)} : given;
}

}  // namespace CORE
