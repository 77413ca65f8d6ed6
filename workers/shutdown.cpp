// Ending the framework: Stop makes everything let go, Shutdown takes it apart so that nothing outlives what it uses.
#include <relaymesh/corethread.h>

#include "libs/common/spare_blocks.h"
#include "logging/log_lifecycle.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/handler/wait_event_pool.h"
#include "workers/channel_registry.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

MessageHandlerInt& ownHandler() {
    return *framework().system.get_pinth();
}

/// True for the one caller of each run that is to do the work.
bool claimShutdown() {
    const coresync lock{g_messaging->mainLock};
    if (framework().shutdownStarted.exchange(true)) {
        ownHandler().Close();
        return false;
    }
    g_messaging->beginShutdown();
    return true;
}

void stopSending() {
    ownHandler().Close();
    coresync lock{g_messaging->mainLock};
    const Ref<MessageQueueShared> sendPool = g_messaging->sendPool.exchange(nullptr);
    lock.unlock();
    if (sendPool) sendPool->Shutdown();
    ownHandler().FreeWaits();
}

/// Comes last: a start that slipped in earlier would make threads for the shutdown to wait on for ever.
void allowNextStart() {
    const coresync lock{g_messaging->mainLock};
    RelaymeshInt& state = framework();
    state.paused = false;
    state.optimizeDoubleHops = false;
    state.maxAuthenticationThreads = 0;
    state.ready = false;
    ShutdownComplete = true;
    state.started = false;
}

}  // namespace

void Relaymesh::Stop() {
    g_messaging->beginShutdown();
    if (g_messaging->hasStartFlag(kStartNodeManager | kStartClientServer))
        callIfSet(g_workerHooks.StopSharedMemListenersHook);
    if (g_messaging->hasStartFlag(kStartSocketListener)) callIfSet(g_workerHooks.stopSocketListener);
    callIfSet(g_workerHooks.interruptSocketNegotiations);
    SetEvent(framework().watcherEvent.getEvent());
}

void Relaymesh::Shutdown() {
    suppressLogHeaders();
    if (!claimShutdown()) return;

    Stop();
    callIfSet(g_workerHooks.StopTermServiceHook);
    abortAllChannels();
    callIfSet(g_workerHooks.exitPlugins);
    stopWorkers();
    callIfSet(g_workerHooks.freePlugins);
    callIfSet(g_workerHooks.KeyVaultShutdown);
    stopSending();
    framework().clearAuthPackages();
    corerunnable_shutdownAll(INFINITE);
    FreeWaitEventPool();
    freeSpareBlocks();
    allowNextStart();
}

}  // namespace CORE
