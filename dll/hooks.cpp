// The one place where a lower layer is given what it needs of a higher one.
#include <relaymesh/crash.h>
#include <relaymesh/log.h>
#include <relaymesh/log_control.h>
#include <relaymesh/start_flags.h>

#include "admin/service_table.h"
#include "admin/system_worker.h"
#include "admin/trace_server.h"
#include "admin/translation/translator_tables.h"
#include "dll/library.h"
#include "libs/common/runtime/hooks.h"
#include "libs/common/strings/failures.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "logging/crash/crash_handlers.h"
#include "logging/log_lifecycle.h"
#include "messaging/hooks.h"
#include "security/auth_channel.h"
#include "security/authorization.h"
#include "security/server_tickets.h"
#include "security/tls/tls_packages.h"
#include "transports/direct/direct_routing.h"
#include "transports/direct/direct_shared_mem.h"
#include "transports/shared_memory/listeners.h"
#include "transports/shared_memory/reader_pool.h"
#include "transports/tcp/socket_channel.h"
#include "transports/tcp/socket_server.h"
#include "workers/channel_registry.h"
#include "workers/dispatch.h"
#include "workers/hooks.h"
#include "workers/node_manager_watcher.h"
#include "workers/persistence/persistent_data.h"
#include "workers/plugins/plugin_install.h"
#include "workers/worker_registry.h"

namespace CORE {

namespace {

void connectCommon() {
    g_crashDumpHook = MakeCrashDump;
    corelogExternal = corelogToSysMessage;
    g_runtimeHooks.defaultLogModule = [] { return defaultLogModule().c_str(); };
    g_runtimeHooks.installFaultTranslator = InstallStructuredExceptionHandlingFilter;
    g_runtimeHooks.translateFault = seTranslator;
    g_runtimeHooks.logSystemError = core_sys_error_log;
    g_runtimeHooks.logNtError = core_nt_error_log;
}

void connectLogging() {
    SysMessageTranslator(SysMessageTranslatorHook);
}

void connectMessaging() {
    ChannelConnectedHook = OnChannelConnected;
    ChannelDeletedHook = OnChannelDeleted;
    RouteRequestHook = RouteRequest;
    DispatchToWorkerHook = DispatchToWorker;
    DispatchMessageFastHook = DispatchMessageFast;
    WorkerChannelHook = owningChannelOf;
    ConnectRouteHook = SocketChannel::ConnectRoute;
    CreateChannelSecurityHook = AuthChannel::create;
    AuthorizeMessageHook = authorizeMessage;
    SharedMemReaderHook = attachSharedMemReader;
    DirectSharedMemCreateHook = direct::SendHook;
    DirectSharedMemRequestHook = direct::ReceiveHook;
}

void connectWorkers() {
    g_workerHooks.InitAuthPackages = [] { AuthPackage::InitAuthPackages(/*allowChanges=*/true); };
    g_workerHooks.ClearAuthPackages = AuthPackage::ClearAuthPackages;
    g_workerHooks.addTlsPackages = addTlsPackages;
    g_workerHooks.addServerAuthTicket = [](const wchar_t* ticket, const wchar_t* response, unsigned long seconds) {
        addServerAuthTicket(ticket, response, seconds);
    };
    g_workerHooks.removeServerAuthTicket = removeServerAuthTicket;
    g_workerHooks.connectSocket = [](const ConnectRequest& request, channelErrorTypes* error) {
        return SocketChannel::Connect(request, error);
    };
    g_workerHooks.startSocketListener = [](unsigned short port) { SocketServer::Start(kStartSocketListener, port); };
    g_workerHooks.stopSocketListener = [] { SocketServer::Stop(kStartSocketListener); };
    g_workerHooks.interruptSocketNegotiations = InterruptOnShutdown::interruptAll;
    g_workerHooks.Plugins_Install = Plugins_Install;
    g_workerHooks.exitPlugins = exitPlugins;
    g_workerHooks.freePlugins = freePlugins;
    g_workerHooks.systemWorkerFactory = SystemWorker::create;
    g_workerHooks.registerTraceServer = registerTraceServer;
    g_workerHooks.StopTermServiceHook = services::stopProcessWatch;
    g_workerHooks.KeyVaultStartHook = KeyVaultStart;
    g_workerHooks.KeyVaultShutdown = KeyVaultShutdown;
    g_workerHooks.connectSharedMemory = SharedMemChannel::Connect;
    g_workerHooks.startSharedMemListeners = [](bool clientServer) { startSharedMemListeners(clientServer); };
    g_workerHooks.StopSharedMemListenersHook = stopSharedMemListeners;
    g_workerHooks.StartPersistentData = StartPersistentData;
    g_workerHooks.holdForDirectChannel = holdForDirectChannel;
    g_workerHooks.startNodeManagerWatcher = startNodeManagerWatcher;
}

}  // namespace

void connectHooks() {
    connectCommon();
    connectLogging();
    connectMessaging();
    connectWorkers();
}

}  // namespace CORE
