// Every process-wide object of the library, in the order of construction. They are destroyed in the reverse order.
#include "libs/common/runtime/process_objects.h"
#include "admin/trace_server.h"
#include "admin/translation/resource_dlls.h"
#include "admin/translation/translator_tables.h"
#include "admin/worker_guards.h"
#include "dll/library.h"
#include "libs/common/process_wide.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/collections/key_collections.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "libs/keyvault/smartcard/smart_card_state.h"
#include "libs/keyvault/vault/rekey_state.h"
#include "logging/crash/crash_state.h"
#include "logging/event_source.h"
#include "logging/log_config.h"
#include "logging/log_writer.h"
#include "logging/ndc_slot.h"
#include "messaging/filters/filter_registry.h"
#include "messaging/handler/handler_queue.h"
#include "messaging/handler/wait_event_pool.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/local_auto_queues.h"
#include "security/authorization_settings.h"
#include "security/package_registry.h"
#include "security/server_tickets.h"
#include "security/tls/machine_store.h"
#include "transports/auth_slots.h"
#include "transports/direct/direct_shared_mem.h"
#include "transports/external/protocol_registry.h"
#include "transports/shared_memory/listeners.h"
#include "transports/shared_memory/reader_pool.h"
#include "transports/tcp/socket.h"
#include "workers/flat/flat_state.h"
#include "workers/framework.h"
#include "workers/plugins/plugin_table.h"
#include "workers/white_lists.h"

namespace CORE {

void constructProcessObjects() {
    // common
    g_timerLock.construct();
    coreSystemLocalAclWrapper::m_inst.construct();
    g_threadRuntime.construct();
    g_instRole.construct();
    g_configWatcher.construct();

    // logging
    g_contextSlot.construct();
    g_crashState.construct();
    g_eventSource.construct();
    g_logWriter.construct();
    g_logConfig.construct();

    // messaging
    g_messaging.construct();
    g_waitEvents.construct();
    g_responseQueues.construct();
    g_localAutoQueues.construct();
    g_filters.construct();

    // workers
    g_whiteLists.construct();
    g_framework.construct();
    g_plugins.construct();
    g_flat.construct();

    // security
    g_authPackageRegistry.construct();
    g_serverAuthTickets.construct();
    g_certificateLocks.construct();
    g_authorizationSettings.construct();

    // transports
    g_authSlots.construct();
    g_sockets.construct();
    g_channelProtocolRegistry.construct();
    g_sharedMemListeners.construct();
    g_readerPool.construct();
    g_directInitiateLock.construct();

    // admin
    g_securedQueues.construct();
    g_traceListeners.construct();
    g_translator.construct();
    g_resourceDlls.construct();

    // keyvault
    smartcard::g_smartCard.construct();
    g_certificates.construct();
    g_rekeyState.construct();
    g_keyVaultQueue.construct();
    g_keyCollections.construct();
}

void destroyProcessObjects() {
    ProcessWideBase::destroyAll();
}

}  // namespace CORE
