#include "workers/node_manager_watcher.h"

#include <relaymesh/corethread.h>
#include <relaymesh/log.h>

#include "libs/common/runtime/fault_guard.h"
#include "messaging/channel/message_channel.h"
#include "workers/announcements.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/start_signals.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

constexpr DWORD kPauseMs = 2000;
constexpr DWORD kStartSignalTimeoutMs = 60000;

channelTypes sessionChannelType() {
    if (g_messaging->hasStartFlag(kStartSessionSide)) return channelTypes::sharedMemory;
    return g_messaging->hasStartFlag(kStartConnectToClient) ? channelTypes::sharedMemoryClient : channelTypes::socket;
}

void pause() {
    WaitForSingleObject(g_messaging->shutdownEvent(), kPauseMs);
}

/// One attempt. One that fails returns when the next is worth making.
Ref<MessageChannel> connectOrWait(bool retry) {
    const ConnectRequest request{.type = sessionChannelType(), .notify = false, .quiet = retry};
    // Opened first, so that a server that comes up during the attempt is not missed.
    const UniqueHandle startSignal =
        request.type == channelTypes::sharedMemory ? OpenNodeManagerStartSignal() : OpenClientServerStartSignal();

    const auto connect =
        request.type == channelTypes::socket ? g_workerHooks.connectSocket : g_workerHooks.connectSharedMemory;
    if (Ref<MessageChannel> channel = connect ? connect(request, nullptr) : nullptr) return channel;

    pause();
    if (startSignal) g_messaging->WaitForObjectOrShutdown(startSignal.get(), kStartSignalTimeoutMs);
    return nullptr;
}

void setSessionChannel(const Ref<MessageChannel>& channel) {
    const coresync lock{g_messaging->channelListLock};
    g_messaging->sessionChannel = channel;
}

void replayServiceStates(MessageChannel& channel) {
    const coresync lock{framework().pluginLock};
    const PropertyBag& states = framework().savedServiceStates;
    for (size_t i = 0; i < states.size(); ++i) {
        if (!states.isBag(i)) continue;
        PropertyBag state = states.getBag(i);
        state.set(L"Pid", wstr{GetCurrentProcessId()});
        Relaymesh::System()->PostMsg(kSystemQueue, L"SetWindowsServiceState", state, &channel);
    }
}

void tellHost(MessageChannel& channel, bool connected) {
    const wstr name = channel.name();
    const Relaymesh::ConnectionCallback callback = framework().connectionCallback;
    if (!runGuarded([&] { callback(channel.type(), /*incoming=*/false, /*local=*/true, name, connected, &channel); })) {
        SysMessage(kError, L"NodeManagerWatcher: EXCEPTION in the connection callback");
    }
}

void useUntilLost(const Ref<MessageChannel>& channel) {
    coreevent& lost = framework().watcherEvent;
    lost.Reset();
    setSessionChannel(channel);
    ReRegisterWorkers(*channel, /*remote=*/false);
    SysMessage(kDebug, L"Connection to Node Manager established.");
    replayServiceStates(*channel);
    tellHost(*channel, true);

    // A channel that ended before it was the session channel has set no event.
    if (!channel->IsClosing()) g_messaging->WaitForObjectOrShutdown(lost.getEvent(), INFINITE);
    if (!g_messaging->isShuttingDown()) SysMessage(kWarn, L"Connection to Node Manager lost");
    tellHost(*channel, false);
    setSessionChannel(nullptr);
    channel->AbortInternal(/*graceful=*/true);
}

void watchNodeManager() {
    SysMessage(kDebug, L"Node Manager watcher started.");
    for (bool retry = false; !g_messaging->isShuttingDown();) {
        const Ref<MessageChannel> channel = connectOrWait(retry);
        retry = !channel;
        if (retry) continue;
        useUntilLost(channel);
        pause();
    }
}

}  // namespace

void startNodeManagerWatcher() {
    if (!startThread("NodeManagerWatcher", [] { watchNodeManager(); })) {
        SysMessage(kError, L"Relaymesh: Cannot create NodeManagerWatcher thread");
    }
}

}  // namespace CORE
