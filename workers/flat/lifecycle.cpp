// The flat interface: start, end, threads and channels.
#include <relaymesh/corethread.h>
#include <relaymesh/log.h>
#include <relaymesh/log_control.h>
#include <relaymesh/relaymesh.h>

#include "messaging/messaging_state.h"
#include "workers/flat/flat_state.h"
#include "workers/flat/poll_mode.h"

// Being initialised at compile time, the object is ready before the constructors of other globals
// run, whatever the order of the files.
constinit CORE::ProcessWide<CORE::FlatState> CORE::g_flat;

using namespace CORE;

namespace {

constexpr unsigned long kExitWaitMs = 20'000;

void capiChannelCallbackAdapter(channelTypes type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                                MessageChannel* channel) {
    // Loads the atomic pointer once. With a second load for the call, rmx_capi_exit could clear it
    // between the test and the call.
    if (const CapiChannelCallback callback = g_flat->channelCallback) {
        callback(static_cast<unsigned>(type), incoming, local, peerName, connected, channel);
    }
}

void start(const wchar_t* function, Relaymesh::ConnectionCallback callback, int numThreads, const wchar_t* name,
           unsigned long flags) {
    g_flat->initialised = true;
    SysMessageNoConsole();
    corerunnable_setThreadName("Main CAPI Thread");
    SysMessage(kTrace, L"%s", function);
    Relaymesh::Start(callback, numThreads, name, flags);
    Relaymesh::Ready();
    rmx_workerPollNotif(nullptr);
}

/// Nobody polls after the exit, and what was left would mute the next run's notifications.
void endPolling() {
    while (deliverHeldAnswer()) continue;
    coresync lock{g_messaging->flatInterfaceLock};
    g_messaging->pollNotify = nullptr;
    // The references are only moved out under the lock. They are dropped when `released` goes out
    // of scope, after the unlock below, and the members stay empty for the next start.
    const auto released = std::pair{std::exchange(g_flat->pollFilter, {}), std::exchange(g_flat->polledWorkers, {})};
    lock.unlock();
}

MessageChannel* connectOrLog(const wchar_t* failure, auto connect) {
    try {
        // The call to System() is inside the try as well, so its exceptions also end as a log
        // entry and a null channel.
        return connect(*Relaymesh::System());
    } catch (...) {
        SysMessage(kDebug, L"%s", failure);
        return nullptr;
    }
}

}  // namespace

void rmx_capi_init() {
    // A repeated plain start does nothing. The extended one throws instead, because its callback
    // and settings could not take effect any more.
    if (g_flat->initialised) return;
    SysMessageLite();
    start(L"rmx_capi_init", nullptr, 0, L"", 0);
}

void rmx_capi_init_ex(CapiChannelCallback callback, int numThreads, const wchar_t* name, unsigned long flags) {
    if (g_flat->initialised) throw coreException(L"RMXCAPI IS ALREADY INITIATED");
    // Set before the start, so the adapter finds the callback for the first channel event.
    g_flat->channelCallback = callback;
    start(L"rmx_capi_init_ex", capiChannelCallbackAdapter, numThreads, name, flags);
}

void rmx_capi_exit() {
    // Clears the flag and tests its old value in one step, so an exit without a start, or a second
    // exit, returns here.
    if (!std::exchange(g_flat->initialised, false)) return;
    // Cleared before the shutdown, so the adapter stays silent about channels that go down with
    // it.
    g_flat->channelCallback = nullptr;
    SysMessage(kTrace, L"rmx_capi_exit");
    Relaymesh::Shutdown();
    corerunnable_shutdownAll(kExitWaitMs);
    corerunnable_setThreadName(nullptr);
    // Held answers go out first, then the requests still open end as ShuttingDown. An ending
    // leaves the open requests before it is held, so it does not get a second final callback.
    endPolling();
    endOpenRequests();
}

int rmx_run(const char* threadName, RunThreadFunction function, void* argument) {
    // The thread gets a copy of the pointer only: what `argument` points to must stay valid until
    // the function is done with it.
    return startThread(threadName, [=] { function(argument); }) != nullptr;
}

RmxChannel* rmx_connect_qvnd_sharedmem() {
    return connectOrLog(L"rmx_connect_qvnd_sharedmem EXCEPTION", [](Relaymesh& mesh) {
        // Starts the framework if it is not yet running; otherwise this does nothing. The client
        // variant leaves the start to the caller.
        rmx_capi_init();
        return mesh.ConnectChannel(channelTypes::sharedMemory);
    });
}

RmxChannel* rmx_connect_client_sharedmem() {
    return connectOrLog(L"rmx_connect_client_sharedmem EXCEPTION",
                        [](Relaymesh& mesh) { return mesh.ConnectChannel(channelTypes::sharedMemoryClient); });
}

RmxChannel* rmx_connect_qvcl_sharedmem() {
    return rmx_connect_client_sharedmem();
}

RmxChannel* rmx_connect_qvnd_socket_as_user(const wchar_t* host, const wchar_t* domain, const wchar_t* user,
                                            const wchar_t* credential) {
    return connectOrLog(L"rmx_connect_qvnd_socket EXCEPTION", [&](Relaymesh& mesh) {
        rmx_capi_init();
        return mesh.ConnectChannel(channelTypes::socket, user, credential, host, domain);
    });
}

RmxChannel* rmx_connect_qvnd_socket(const wchar_t* host, const wchar_t* domain) {
    return rmx_connect_qvnd_socket_as_user(host, domain, nullptr, nullptr);
}

void rmx_channelAddRef(RmxChannel* channel) {
    Relaymesh::System()->ChannelAddRef(channel);
}

void rmx_channelRelease(RmxChannel* channel) {
    Relaymesh::System()->ChannelRelease(channel);
}

void rmx_close(RmxChannel* channel) {
    Relaymesh::System()->CloseChannel(channel);
}
