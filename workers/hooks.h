/// What the framework object needs of the layers above it. dll/hooks.cpp fills these while the library loads; a null
/// hook means that the feature is absent.
#pragma once

#include <relaymesh/message.h>
#include <relaymesh/ref.h>
#include <relaymesh/work_item.h>

#include "workers/connect_request.h"

namespace CORE {

class PersistentData;
class Worker;

struct WorkerHooks {
    // ---- The package registry ----

    /// Creates the registry with the built-in packages, and empties it. `atUnload` takes no lock.
    void (*InitAuthPackages)();
    void (*ClearAuthPackages)(bool atUnload);
    /// Adds the packages that are built on TLS.
    void (*addTlsPackages)();

    void (*addServerAuthTicket)(const wchar_t* ticket, const wchar_t* ticketResponse, unsigned long validSeconds);
    void (*removeServerAuthTicket)(const wchar_t* ticket);

    // ---- Transports. A listener may be stopped twice, and without having been started ----

    Connector connectSharedMemory;
    Connector connectSocket;

    void (*startSharedMemListeners)(bool clientServer);
    void (*StopSharedMemListenersHook)();
    /// Port 0 is the configured one.
    void (*startSocketListener)(unsigned short port);
    void (*stopSocketListener)();
    /// Ends the TCP connections, of either direction, that have not authenticated yet.
    void (*interruptSocketNegotiations)();
    /// Starts the thread that keeps the channel to the node manager open.
    void (*startNodeManagerWatcher)();

    /// In a node manager that optimises double hops: a message that came over a channel is about to be passed on to the
    /// process behind `placeholder`. True when the message was taken, to wait for a direct channel between the two.
    /// Called with no lock held.
    bool (*holdForDirectChannel)(MessagePtr& message, Worker& placeholder);

    // ---- Plug-ins and persistent workers ----

    /// False when a critical plug-in failed.
    bool (*Plugins_Install)();
    /// The two halves of unloading at shutdown: before the workers stop, and after the last of them has.
    void (*exitPlugins)();
    void (*freePlugins)();

    /// Opens the worker's message file and starts its replay; null on failure. Called under the main lock.
    Ref<PersistentData> (*StartPersistentData)(Worker& worker);

    // ---- The built-in queues and the key vault ----

    WorkItemFactory systemWorkerFactory;
    void (*registerTraceServer)();
    /// Stops the watch over the processes that reported a service state, if there is one.
    void (*StopTermServiceHook)();
    void (*KeyVaultStartHook)();
    void (*KeyVaultShutdown)();
};

extern constinit WorkerHooks g_workerHooks;

/// Null for a type that no transport of the library's own serves.
[[nodiscard]] inline Connector builtInConnector(channelTypes type) {
    if (type < channelTypes::socket) return g_workerHooks.connectSharedMemory;
    return type == channelTypes::socket ? g_workerHooks.connectSocket : nullptr;
}

template <class... Parameters, class... Arguments>
void callIfSet(void (*hook)(Parameters...), Arguments... arguments) {
    if (hook) hook(arguments...);
}

}  // namespace CORE
