/*
 * Starts and stops the process's listeners as the settings choose. The lock is held through the
 * whole start, and a failure inside it calls `stopSharedMemListeners()`, which takes the same lock
 * again, so the lock must let its owner re-enter. The legacy listener loops on a thread of its
 * own, while the process-wide reference serves to stop it and to notice a second start.
 */
#include "transports/shared_memory/listeners.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/corethread.h>
#include <relaymesh/log.h>

#include "messaging/node_manager_settings.h"
#include "transports/shared_memory/rpc_start_up.h"
#include "workers/start_signals.h"

namespace CORE {

constinit ProcessWide<SharedMemListeners> g_sharedMemListeners;

namespace {

// Disabling RPC is honoured only when the legacy listener is enabled; with both off, RPC is
// started anyway so that clients can still connect.
bool wantsRpcListener(bool legacyEnabled) {
    if (!isRpcStartUpDisabled()) return true;
    if (legacyEnabled) {
        SysMessage(kInfo,
                   L"Not starting RPC shared memory listener because it has been disabled by user configuration");
        return false;
    }
    SysMessage(kWarn,
               L"Ignoring user configuration and enabling RPC shared memory listerner.  User configuration has "
               L"disabled RPC shared memory listener without enabling an alternative");
    return true;
}

bool startLegacyListener(const ServerAddress& address) {
    Ref<shareListenerServer>& legacy = g_sharedMemListeners->legacy;
    if (legacy) {
        SysMessage(kError, L"SharedMem Server already started");
        return false;
    }
    legacy = makeRef<shareListenerServer>(address);
    // The thread holds a reference of its own, so the listener outlives the reset of the global
    // one until `recv()` returns.
    if (startThread("SharedMemListener", [listener = legacy] { listener->recv(); })) return true;
    // Clears `legacy` for a later start, and stops an RPC listener that was started just before.
    stopSharedMemListeners();
    SysMessage(kError, L"SharedMemChannel Server: Cannot create thread");
    return false;
}

// With the legacy listener enabled the result is that listener's alone, and an RPC failure is only
// logged. The start event is signalled here just for RPC on its own, because `recv()` signals it
// for the legacy listener.
bool startListeners(const ServerAddress& address) {
    const bool legacyEnabled = nodeManagerSetting(L"enableSharedMemListener", L"false").toBool();
    bool rpcStarted = false;
    if (wantsRpcListener(legacyEnabled)) {
        rpcStarted = startRpcListener(address);
        if (!rpcStarted) SysMessage(kError, L"Failed to start RPC shared memory listener");
    }
    if (legacyEnabled) {
        SysMessage(kWarn, L"Starting legacy shared memory listener because it has been enabled by user configuration");
        return startLegacyListener(address);
    }
    if (rpcStarted) signalServerStartEvent();
    return rpcStarted;
}

}  // namespace

bool startSharedMemListeners(bool clientServer) {
    const coresync lock{g_sharedMemListeners->lock};
    try {
        const ServerAddress address = ServerAddress::of(clientServer);
        if (clientServer && address.global) SysMessage(kDebug, L"Making client SharedMemChannel global");
        allowPeersToWatchProcess();
        return startListeners(address);
    } catch (const coreException& e) {
        SysMessage(kError, L"SharedMem Server FAILED to start, %s (error=%u)", e.message(), e.code());
        stopSharedMemListeners();
        return false;
    }
}

void stopSharedMemListeners() {
    const coresync lock{g_sharedMemListeners->lock};
    stopRpcListener();
    // Moving the reference out lets a later start create a new listener, and the local one keeps
    // the object alive during `stop()`. With no legacy listener this part does nothing.
    if (const Ref<shareListenerServer> legacy = std::move(g_sharedMemListeners->legacy)) legacy->stop();
}

}  // namespace CORE
