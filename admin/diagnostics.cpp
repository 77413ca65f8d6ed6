// "Diag": the figures of a running framework. Monitoring tools know the keys by their spelling.
#include "admin/system_operations.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/scope_exit.h"
#include "workers/framework.h"
#include "workers/plugins/plugin_table.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

template <std::integral Number>
void addCount(PropertyBag& out, const wchar_t* name, Number count) {
    out.addInt64(name, static_cast<int64_t>(count));
}

size_t channelCount() {
    const coresync lock{g_messaging->channelListLock};
    return g_messaging->channels.size();
}

void describeProcess(PropertyBag& out) {
    out.add(L"ProgName", Relaymesh::QueryName());
    out.add(L"StartTime", wstr::timeStamp(&framework().startTime, L'-', L'.', 0, 0));
    out.add(L"Now", wstr::timeStamp(L'-', L'.', 0));
    out.add(L"RelaymeshMode", L"Dll");
    out.addBool(L"Started", framework().started);
    out.addBool(L"Shutdown", g_messaging->isShuttingDown());
    addCount(out, L"PluginCount", loadedPlugins().size());
    addCount(out, L"WorkerCount", allWorkers().size());
    addCount(out, L"ChannelCount", channelCount());
    addCount(out, L"Dispatch_TotalCount", framework().dispatchTotalCount.load());
    addCount(out, L"Dispatch_LocalCount", framework().dispatchLocalCount.load());
}

void describeDispatchQueue(PropertyBag& out, MessageQueue& queue) {
    addCount(out, L"DispatchQueueCount", queue.waitingCount());
    addCount(out, L"DispatchQueueCountHigh", queue.highWaterMark());
    addCount(out, L"DispatchQueueTreshold", queue.threshold());
}

void describeSendPool(PropertyBag& out, MessageQueueShared& pool) {
    addCount(out, L"SharedQueue_ResponseCount", pool.responseCount.load());
    addCount(out, L"SharedQueue_ChannelSendCount", pool.channelSendCount.load());
    addCount(out, L"SharedQueue_NonPooledDispatchCount", pool.nonPooledDispatchCount.load());
    addCount(out, L"SharedQueueCount", pool.pendingCount());
    addCount(out, L"SharedQueueCountHigh", pool.highWaterMark());
    const auto [all, busy] = pool.threadCounts();
    addCount(out, L"SharedQueueThreadCount", all);
    addCount(out, L"SharedQueueThreadBusyCount", busy);
}

PropertyBag workerStatistics() {
    PropertyBag byWorker;
    for (const Ref<Worker>& worker : allWorkers()) {
        const PropertyBag counts = worker->statistics.report();
        if (counts.size() > 0) byWorker.addBag(worker->name(), counts, /*copy=*/false);
    }
    return byWorker;
}

void collectDiagnostics(PropertyBag& out) {
    describeProcess(out);
    if (const Ref<MessageQueue> queue = g_messaging->dispatchQueue.get()) describeDispatchQueue(out, *queue);
    if (const Ref<MessageQueueShared> pool = g_messaging->sendPool.get()) describeSendPool(out, *pool);
    out.addBag(L"BroadcastStat", framework().broadcastStatistics.report(), /*copy=*/false);
    out.addBag(L"WorkerStat", workerStatistics(), /*copy=*/false);
}

}  // namespace

bool operation::diag(const SystemCall& call) {
    // A fresh time slice at a high priority keeps the figures close to one moment.
    const int priority = GetThreadPriority(GetCurrentThread());
    const ScopeExit restorePriority{[priority] { SetThreadPriority(GetCurrentThread(), priority); }};
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    Sleep(0);

    if (!runGuarded([&] { collectDiagnostics(call.response); }))
        call.response.add(L"**** NOTE ****", L"Exception in Diagnostics, may be that no locks are held, please retry");
    return true;
}

}  // namespace CORE
