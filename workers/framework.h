/// The state behind the framework object. What the messaging layer reads of it (flags, name, main lock, pools, channel
/// list, shutdown event) is `g_messaging`.
///
/// Lock order: the plug-in lock, then a worker's lock, then the main lock. A host may do anything under its worker's
/// lock, so nothing that takes one (a notification, a work item, a response) is called under the main lock.
#pragma once

#include <relaymesh/corestatic.h>
#include <relaymesh/coresync.h>
#include <relaymesh/relaymesh.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "libs/common/process_wide.h"
#include "messaging/messaging_state.h"
#include "workers/start_log.h"
#include "workers/worker_map.h"
#include "workers/worker_waits.h"

namespace CORE {

/// Opens a channel of a protocol that a plug-in registered. The texts are those of `Relaymesh::ConnectChannel`.
using CustomConnector = MessageChannel* (*)(const wchar_t* user, const wchar_t* password, const wchar_t* machine,
                                            const wchar_t* domain, const wchar_t* portText, const wchar_t* package,
                                            const wchar_t* ticket);

struct FastPathEntry {
    FastPathFunction function = nullptr;  ///< Null once the receiver was removed.
    void* context = nullptr;
};

class RelaymeshInt final : public corestatic {
public:
    RelaymeshInt();

    /// Creates the package registry unless it exists: a client may connect without ever calling `Start`.
    void ensureAuthPackages();
    void clearAuthPackages();

    /// The body of `Relaymesh::RemoveWorker`.
    void RemoveWorker(const wstr& name);

    /// The library is leaving the process: by an unload, or because the process ends.
    void detach(bool processExiting);

    Relaymesh system;
    const std::tm startTime;  ///< Local time of the library's load.

    // ---- Where the framework stands. Changed under the main lock, read without. ----

    std::atomic<bool> started{};
    std::atomic<bool> ready{};
    std::atomic<bool> paused{};
    std::atomic<bool> shutdownStarted{};

    // ---- What the host has set ----

    std::atomic<Relaymesh::ConnectionCallback> connectionCallback;  ///< Never null.
    std::atomic<Relaymesh::ChannelCallback> channelCallback{};
    std::atomic<Relaymesh::ShutdownCallback> shutdownCallback{};
    std::atomic<unsigned short> listenPort{};

    // ---- For the transports ----

    std::atomic<bool> optimizeDoubleHops{};
    std::atomic<uint32_t> maxAuthenticationThreads{};  ///< 0 in a process that does not listen.
    std::atomic<CustomConnector> customConnector{};
    /// Manual reset. Tells the node-manager watcher that its channel is gone or that the framework stops.
    coreevent watcherEvent{nullptr, nullptr, FALSE, false, TRUE};

    // ---- Guarded by the main lock ----

    WorkerMap workers;
    std::vector<Ref<WorkerWaitInfo>> workerWaits;
    std::vector<FastPathEntry> fastPathTable;  ///< Queue number n is entry n - 1.

    /// By event class and name.
    OperationStatistics broadcastStatistics;

    /// Messages admitted to a worker, and those among them that came by no channel.
    std::atomic<uint64_t> dispatchTotalCount{};
    std::atomic<uint64_t> dispatchLocalCount{};

    corecritsec pluginLock;
    /// One sub-bag for each service state that this process has reported. Guarded by the plug-in lock.
    PropertyBag savedServiceStates;

private:
    StartLog startLog_;
    bool packagesRegistered_ = false;  ///< Guarded by the main lock.
};

extern ProcessWide<RelaymeshInt> g_framework;

[[nodiscard]] inline RelaymeshInt& framework() {
    return *g_framework;
}

/// In a child of the node manager that hosts a single plug-in, that plug-in's name; otherwise empty.
[[nodiscard]] wstr isolatedPluginName();

}  // namespace CORE
