// Bringing the framework to life: Start makes what every message needs, Ready opens the process to the outside.
#include <relaymesh/coreexception.h>
#include <relaymesh/crash.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>
#include <optional>

#include "libs/common/runtime/restart.h"
#include "libs/common/scope_exit.h"
#include "logging/log_lifecycle.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/hooks.h"
#include "workers/channel_registry.h"
#include "workers/dispatch.h"
#include "workers/framework.h"
#include "workers/hooks.h"

namespace CORE {
namespace {

struct StartRequest {
    Relaymesh::ConnectionCallback connectionCallback;
    std::optional<Relaymesh::ChannelCallback> channelCallback;
    wstr name;
    uint32_t flags;
    int numThreads;
    int dispatchThreshold;
    int shareThreshold;
};

struct Program {
    const wchar_t* name;
    uint32_t flags;
};

/// By `Relaymesh::StartTarget`.
constexpr Program kTargets[] = {
    {L"qvnd", kStartNodeManager | kStartSocketListener},
    {L"qvss", kStartSessionSide},
    {L"qvta", kStartSessionSide},
    {L"qvcl", kStartSessionSide | kStartClientServer},
};

constexpr const wchar_t* kPrivileges[] = {L"SeTcbPrivilege", L"SeCreateGlobalPrivilege", L"SeImpersonatePrivilege"};

constexpr unsigned long kMinAuthenticationThreads = 16;

/// The head start that the threads of a shared-memory listener get.
constexpr DWORD kListenerStartMs = 10;

/// A negative count, like 0, stands for the default.
unsigned countOrDefault(int count) {
    return static_cast<unsigned>(std::max(count, 0));
}

void refuseUnlessStartable(const StartRequest& request) {
    if (framework().started) throw coreException(L"Relaymesh::Start already called");
    const bool serverOnly = request.flags != 0 && request.flags < kStartSessionSide;
    if (request.numThreads == 0 && serverOnly)
        throw coreException(L"Relaymesh::Start call has inconsistent parameters");
}

void adoptIdentity(const StartRequest& request) {
    g_messaging->startFlags = request.flags | (DirectSharedMemRequestHook ? 0 : kStartNoDirectChannels);
    g_messaging->setProgramName(request.name);
    if (request.connectionCallback) framework().connectionCallback = request.connectionCallback;
    if (request.channelCallback) framework().channelCallback = *request.channelCallback;
}

/// A shutdown ends every thread of the library, also those that were there before the framework.
void resumeRuntime() {
    resumeTimers();
    resumeConfigWatcher();
    resumeLog();
}

void forgetShutdown() {
    framework().shutdownStarted = false;
    ShutdownComplete = false;
    framework().system.get_pinth()->reopen();
    g_messaging->clearShutdown();
}

Relaymesh* start(const StartRequest& request) {
    SysMessage(kDebug, L"Relaymesh::Start called with flags=%u", request.flags);

    // Before the main lock, which the owner of a settings object may want under that one's lock.
    if (ShutdownComplete) resumeRuntime();

    // The pool that a channel made for itself before any start. Stopping it calls out, so that waits for the unlock.
    Ref<MessageQueueShared> earlierPool;
    const ScopeExit stopEarlierPool{[&earlierPool] {
        if (earlierPool) earlierPool->Shutdown();
    }};

    // The built-in workers are added under the main lock. That is safe because nobody else can have found them yet.
    const coresync lock{g_messaging->mainLock};
    refuseUnlessStartable(request);
    framework().started = true;
    adoptIdentity(request);
    for (const wchar_t* privilege : kPrivileges) EnablePrivilege(privilege, TRUE);
    forgetShutdown();

    earlierPool = g_messaging->sendPool.exchange(nullptr);
    if (earlierPool) framework().clearAuthPackages();
    const unsigned threads = countOrDefault(request.numThreads);
    g_messaging->ensureSendPool(threads, countOrDefault(request.shareThreshold));
    CreateDispatchQueue(threads, countOrDefault(request.dispatchThreshold));
    callIfSet(g_workerHooks.KeyVaultStartHook);
    framework().ensureAuthPackages();
    return Relaymesh::System();
}

wstr setting(const wchar_t* path, const wchar_t* fallback) {
    return wstr::readRegistryPolicyOverride(productRegPath() + path, fallback);
}

void startListeners() {
    if (g_messaging->hasStartFlag(kStartAnyListener)) {
        const unsigned long configured = setting(L"\\Node Manager\\MaxAuthenticationThreads", L"256").toUInt();
        framework().maxAuthenticationThreads = std::max(configured, kMinAuthenticationThreads);
    }

    const bool nodeManager = g_messaging->hasStartFlag(kStartNodeManager);
    if (nodeManager) framework().optimizeDoubleHops = setting(L"\\Node Manager\\optimizeDoubleHops", L"true").toBool();
    if (nodeManager || g_messaging->hasStartFlag(kStartClientServer)) {
        callIfSet(g_workerHooks.startSharedMemListeners, !nodeManager);
        Sleep(kListenerStartMs);
    }

    if (g_messaging->hasStartFlag(kStartSocketListener))
        callIfSet(g_workerHooks.startSocketListener, framework().listenPort.load());
}

void startWatcherFor(uint32_t anyOfFlags) {
    if (g_messaging->hasStartFlag(anyOfFlags)) callIfSet(g_workerHooks.startNodeManagerWatcher);
}

bool installPlugins() {
    return g_workerHooks.Plugins_Install ? g_workerHooks.Plugins_Install() : !g_messaging->isShuttingDown();
}

}  // namespace

Relaymesh* Relaymesh::Start(ConnectionCallback callback, int numThreads, const wchar_t* name, unsigned long flags,
                            int dispatchThreshold, int shareThreshold) {
    return start({callback, std::nullopt, name, flags, numThreads, dispatchThreshold, shareThreshold});
}

Relaymesh* Relaymesh::Start(int target, ChannelCallback callback, int numThreads, int dispatchThreshold,
                            int shareThreshold) {
    const bool known = target >= 0 && target < std::ssize(kTargets);
    return start({channelCallbackAdapter, callback, known ? wstr{kTargets[target].name} : GetExeBaseName(),
                  known ? kTargets[target].flags : 0, numThreads, dispatchThreshold, shareThreshold});
}

bool Relaymesh::Ready() {
    if (framework().ready.exchange(true)) return true;

    if (g_messaging->dispatchQueue.get()) {
        SysMessage(kDebug, L"EnableMachineTraceQueue");
        callIfSet(g_workerHooks.registerTraceServer);
    }
    callIfSet(g_workerHooks.addTlsPackages);
    startListeners();

    // An isolated plug-in expects the node manager that it would otherwise have been loaded into.
    if (!isolatedPluginName().empty()) {
        startWatcherFor(kStartSessionSide | kStartIsolatedPluginHost);
        return installPlugins();
    }
    if (!installPlugins()) return false;
    startWatcherFor(kStartSessionSide | kStartIsolatedPluginHost | kStartConnectToClient);
    return true;
}

}  // namespace CORE
