#include "admin/trace_server.h"

#include <relaymesh/log_control.h>

#include <algorithm>

#include "admin/definition.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/scope_exit.h"
#include "workers/framework.h"
#include "workers/work_item_int.h"
#include "workers/worker_registry.h"

namespace CORE {

constinit ProcessWide<TraceListeners> g_traceListeners;

namespace {

using Listener = TraceListeners::Listener;

constexpr wchar_t kTraceQueue[] = L"TraceServer";
constexpr wchar_t kDescription[] = L"Provides external trace listening support";
constexpr int kTraceVersion = 2;

constexpr OperationDescription kDescribedOperations[] = {
    {L"Listen", L"Register to receive sysmsg data as response fragments"},
    {L"StopListen", L"Unregister a previous kept Listen request"},
    {L"Version", L"Returns TraceServer internal version"},
};

constinit thread_local bool t_inHook = false;

std::vector<Listener> currentListeners() {
    const coresync lock{g_traceListeners->lock};
    return g_traceListeners->listeners;
}

Ref<coreevent> traceActiveEvent() {
    const coresync lock{g_traceListeners->lock};
    return g_traceListeners->traceActiveEvent;
}

/// Without the event the process still serves its own listeners.
void openTraceActiveEvent() {
    if (traceActiveEvent()) return;
    Ref<coreevent> event;
    runGuarded([&] {
        event = makeRef<coreevent>("Relaymesh_TraceServer_Active", nullptr, FALSE, true, /*manualReset=*/TRUE);
    });
    const coresync lock{g_traceListeners->lock};
    g_traceListeners->traceActiveEvent = event;
}

/// Under the listeners' lock, whenever they have changed.
void showWhetherListenedTo() {
    const Ref<coreevent>& event = g_traceListeners->traceActiveEvent;
    if (!event || !g_messaging->hasStartFlag(kStartSocketListener)) return;
    if (g_traceListeners->listeners.empty())
        event->Reset();
    else
        event->unlock();
}

void fanOutTrace(const std::vector<Listener>& listeners, int level, const wstr& text) {
    if (text.empty()) return;
    PropertyBag fragment;
    fragment.add(L"Text", text);
    for (const Listener& listener : listeners) {
        if (listener.lowestLevel <= level) listener.request->SendResponseFragment(fragment);
    }
}

void forwardToNodeManager(int level, const wstr& text) {
    if (!g_messaging->hasStartFlag(kStartSessionSide | kStartIsolatedPluginHost)) return;
    const Ref<coreevent> listenedTo = traceActiveEvent();
    if (!listenedTo || !listenedTo->trylock()) return;
    const Ref<MessageChannel> nodeManager = g_messaging->getSessionChannel();
    if (!nodeManager) return;

    PropertyBag line;
    line.addInt(L"Level", level);
    line.add(L"Text", text);
    Relaymesh::System()->PostMsg(kTraceQueue, L"Trace", line, nodeManager.get());
}

bool traceSysMessageHook(SysMessageType level, wstr& line) {
    // What passing a line on makes the library log is dropped, or each line would breed the next.
    if (std::exchange(t_inHook, true)) return false;
    const ScopeExit leave{[] { t_inHook = false; }};

    if (const std::vector<Listener> listeners = currentListeners(); !listeners.empty())
        fanOutTrace(listeners, level, line);
    else
        forwardToNodeManager(level, line);
    return true;
}

/// True for the first listener.
bool addListener(WorkItem& request, int lowestLevel) {
    const coresync lock{g_traceListeners->lock};
    g_traceListeners->listeners.push_back({Ref<WorkItem>::share(&request), lowestLevel});
    showWhetherListenedTo();
    return g_traceListeners->listeners.size() == 1;
}

/// The caller holds a reference on `request`. True when it was the last listener.
bool removeListener(const WorkItem& request) {
    const coresync lock{g_traceListeners->lock};
    auto& listeners = g_traceListeners->listeners;
    const auto isRequest = [&](const Listener& listener) { return listener.request == &request; };
    if (std::erase_if(listeners, isRequest) == 0 || !listeners.empty()) return false;
    showWhetherListenedTo();
    return true;
}

void logDisabled() {
    SysMessage(kTrace, L"External trace disabled");
}

/// `channel` is the sender's, null for this process; a listener's own is read as `WorkItem::GetChannel` reads it, since
/// a "Listen" is a request and so never loses its channel.
Ref<WorkItem> findListenItem(const MessageChannel* channel) {
    for (const Listener& listener : currentListeners()) {
        if (listener.request->GetChannel() == channel) return listener.request;
    }
    return nullptr;
}

/// The worker is serial, so the hook is installed and removed by one thread at a time.
class TraceWorker final : public WorkItem {
public:
    static WorkItem* create() { return new TraceWorker; }

    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        if (hint.equalsi(L"Listen")) return listen(request.getInt(L"MessageType", kTrace));

        if (hint.equalsi(L"Trace")) {
            fanOutTrace(currentListeners(), request.getInt(L"Level", kTrace), request.get(L"Text", L""));
        } else if (hint.equalsi(L"StopListen")) {
            stopListening();
        } else if (hint.equalsi(L"Definition")) {
            describeQueue(response, kTraceQueue, kDescription);
            describeOperations(response, kDescribedOperations);
        } else if (hint.equalsi(L"Version")) {
            response.setInt(L"TraceVersion", kTraceVersion);
        } else {
            return false;
        }
        return true;
    }

    /// The hook stays: from now on it passes the lines to those who listen to the node manager.
    void AbortHandler() override {
        if (removeListener(*this)) logDisabled();
        StopKeepWorkItem(false);
    }

private:
    bool listen(int lowestLevel) {
        openTraceActiveEvent();
        if (addListener(*this, lowestLevel)) {
            SysMessageExternalQueue(traceSysMessageHook);
            SysMessage(kTrace, L"External trace enabled");
        }
        if (!KeepWorkItem()) removeListener(*this);
        return false;
    }

    /// A peer's post that lost its closing channel still stops that peer's listener, never one of this process.
    void stopListening() const {
        const Ref<WorkItem> listener = findListenItem(get_pint()->senderChannel());
        if (!listener) return;
        listener->StopKeepWorkItem(true);
        if (!removeListener(*listener)) return;
        SysMessageExternalQueue(nullptr);
        logDisabled();
    }
};

}  // namespace

void registerTraceServer() {
    AddWorkerImpl(
        {.name = kTraceQueue, .description = kDescription, .flags = kWorkerSerial, .factory = TraceWorker::create});
}

}  // namespace CORE
