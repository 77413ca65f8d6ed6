#include "workers/framework.h"

#include <relaymesh/coreexception.h>

#include "messaging/handler/message_handler_int.h"
#include "workers/hooks.h"

namespace CORE {

constinit ProcessWide<RelaymeshInt> g_framework;
constinit WorkerHooks g_workerHooks{};

namespace {

std::tm localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

void ignoreConnection(channelTypes, bool, bool, const wchar_t*, bool, MessageChannel*) {}

}  // namespace

RelaymeshInt::RelaymeshInt() : startTime{localTimeNow()}, connectionCallback{ignoreConnection} {
    startLog_.LogProcessStartStop(true);
}

void RelaymeshInt::detach(bool processExiting) {
    if (SkipCleanupAtExit()) return;
    if (!processExiting && packagesRegistered_ && g_workerHooks.ClearAuthPackages)
        g_workerHooks.ClearAuthPackages(true);
    startLog_.LogProcessStartStop(false);
}

void RelaymeshInt::ensureAuthPackages() {
    const coresync lock{g_messaging->mainLock};
    if (packagesRegistered_) return;
    callIfSet(g_workerHooks.InitAuthPackages);
    packagesRegistered_ = true;
}

void RelaymeshInt::clearAuthPackages() {
    const coresync lock{g_messaging->mainLock};
    callIfSet(g_workerHooks.ClearAuthPackages, false);
    packagesRegistered_ = false;
}

wstr isolatedPluginName() {
    constexpr std::wstring_view kPrefix = L"qvnd_isolate_";
    const wstr program = Relaymesh::QueryName();
    return program.left(kPrefix.size()).equalsi(kPrefix) ? program.substr(kPrefix.size()) : wstr{};
}

long Relaymesh::AddRef() {
    return addRefTo(references_);
}

long Relaymesh::Release() {
    if (const long remaining = InterlockedDecrement(&references_)) return remaining;
    if (!IsShutdownInProgress()) throw coreException(L"Relaymesh RefCount 0");
    get_pinth()->FreeWaits();
    return AddRef();
}

Relaymesh* Relaymesh::System() {
    return &framework().system;
}

bool Relaymesh::IsShutdownInProgress() {
    return g_messaging->isShuttingDown();
}

void Relaymesh::SetShutdownCallback(ShutdownCallback callback) {
    framework().shutdownCallback = callback;
}

int Relaymesh::QueryFlags() {
    return static_cast<int>(g_messaging->startFlags.load());
}

wstr Relaymesh::QueryName() {
    return g_messaging->programName();
}

bool Relaymesh::IsRunningAsNodeManager(bool clientServer, bool nodeManager) const {
    return (nodeManager && g_messaging->hasStartFlag(kStartNodeManager)) ||
           (clientServer && g_messaging->hasStartFlag(kStartClientServer));
}

void Relaymesh::SetListenPort(unsigned short port) {
    framework().listenPort = port;
}

void Relaymesh::UseOutgoingChannelKeepAlive(bool use) {
    g_messaging->outgoingKeepAlive = use;
}

}  // namespace CORE
