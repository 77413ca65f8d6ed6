#include "admin/system_worker.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <new>

#include "admin/system_operations.h"
#include "libs/common/strings/is_one_of.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

using namespace operation;

constexpr SystemOperation kOperations[] = {
    {L"Ping", ping},
    {L"Echo", echo},
    {L"CreateRemoteSessionChannel", createRemoteSessionChannel},
    {L"AddWorker", addWorker},
    {L"WorkerOperationWhiteList", workerOperationWhiteList},
    {L"RemoveWorker", removeWorker},
    {L"List", list},
    {L"IsWorkerInstalled", isWorkerInstalled},
    {L"Broadcast", broadcast},
    {L"Pause", pause},
    {L"Continue", resume},
    {L"WaitForServerAndPostMsg", waitForServerAndPostMsg},
    {L"ChannelForward", channelForward},
    {L"Shutdown", operation::shutdown},
    {L"Channels", channels},
    {L"GetSocketPort", getSocketPort},
    {L"GetRelaymeshVersion", getRelaymeshVersion},
    {L"PauseWorker", pauseWorker},
    {L"ResumeWorker", resumeWorker},
    {L"SetLangId", setLangId},
    {L"ResetTranslator", resetTranslator},
    {L"test", test},
    {L"Plugins", plugins},
    {L"IsPluginLoaded", isPluginLoaded},
    {L"LoadPlugin", loadPlugin},
    {L"UnloadPlugin", unloadPlugin},
    {L"ReloadPlugin", reloadPlugin},
    {L"Definition", definition},
    {L"Diag", diag},
    {L"QueryWorker", queryWorker},
    {L"GetAuthSSLCertificateProperties", getAuthSslCertificateProperties},
    {L"GetAccessTicket", getAccessTicket},
    {L"ReadRegistry", readRegistry},
    {L"WriteRegistry", writeRegistry},
    {L"WriteWindowsEvent", writeWindowsEvent},
    {L"AuthTicket", authTicket},
    {L"SharedMemReaderStat", sharedMemReaderStat},
    {L"GetWindowsServiceState", getWindowsServiceState},
    {L"SetWindowsServiceState", setWindowsServiceState},
    {L"WaitForWindowsServiceStateChange", waitForWindowsServiceStateChange},
    {L"KillWindowsService", killWindowsService},
};

constexpr const wchar_t* kServedWhilePaused[] = {L"Continue", L"Shutdown"};
constexpr const wchar_t* kTooFrequentToLog[] = {L"Ping", L"Echo", L"Broadcast", L"AddWorker", L"RemoveWorker"};

}  // namespace

const SystemOperation* findOperation(std::span<const SystemOperation> table, const wstr& hint) {
    const auto found = std::ranges::find_if(table, [&](const SystemOperation& row) { return hint.equalsi(row.name); });
    return found == table.end() ? nullptr : &*found;
}

WorkItem* SystemWorker::create() {
    return new (std::nothrow) SystemWorker;
}

bool SystemWorker::MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) {
    if (framework().paused && !isOneOf(hint, kServedWhilePaused)) return false;
    if (!isOneOf(hint, kTooFrequentToLog)) SysMessage(kDebug, L"%s::%s", kSystemQueue, hint);

    const SystemOperation* asked = findOperation(kOperations, hint);
    if (!asked && isDeveloperMachine()) asked = findOperation(developerOperations(), hint);
    if (asked) return asked->serve({*this, request, response});

    response.setError(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    return false;
}

void SystemWorker::AbortHandler() {
    if (event_)
        SetEvent(event_.get());
    else
        abortWorkerWait(*this);
}

HANDLE SystemWorker::abortableEvent() {
    if (!event_) event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (event_) AcceptingCancel(true);
    return event_.get();
}

}  // namespace CORE
