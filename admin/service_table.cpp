#include "admin/service_table.h"

#include <relaymesh/coretermservice.h>
#include <relaymesh/log.h>

#include "workers/framework.h"

namespace CORE {
namespace {

constexpr wchar_t kWaitOnEvent[] = L"waitOnEvent";
constexpr wchar_t kStarting[] = L"STARTING";

PropertyBag& table() {
    return framework().savedServiceStates;
}

/// The table's own sub-bag, which is made if need be.
PropertyBag liveEntry(const wstr& name) {
    if (!table().isBag(name)) {
        PropertyBag entry;
        entry.add(services::kName, name);
        table().addBag(name, entry, /*copy=*/false);
    }
    return table().getBag(name);
}

int64_t numberOf(HANDLE event) {
    return reinterpret_cast<intptr_t>(event);
}

void wakeWaiters(PropertyBag& entry) {
    wstr number;
    for (size_t next = 0; (next = entry.getNext(kWaitOnEvent, number, next)) != 0;)
        SetEvent(reinterpret_cast<HANDLE>(number.toInt64()));  // NOLINT(performance-no-int-to-ptr)
    entry.remove(kWaitOnEvent, /*all=*/true);
}

class mytermproc final : public coretermservice {
    /// One process may host several services, and its end is reported once.
    void terminated(unsigned long pid) override {
        const coresync lock{framework().pluginLock};
        for (size_t i = table().size(); i-- > 0;) {
            PropertyBag entry = table().getBag(i);
            if (entry.getInt64(services::kPid, 0) != pid) continue;
            SysMessage(kTrace, L"Remove windowsService entry '%s' on exit", table().getName(i));
            wakeWaiters(entry);
            table().remove(i);
        }
    }
};

/// Guarded by the plug-in lock. Its `stop` gives the reference back.
constinit mytermproc* g_processWatch = nullptr;

void watchProcess(unsigned long pid) {
    // A watch that began now would never be stopped, and the shutdown waits for its thread.
    if (g_messaging->isShuttingDown()) return;
    if (!g_processWatch) g_processWatch = new mytermproc;
    g_processWatch->watch(pid);
}

}  // namespace

namespace services {

State stateNamed(const wstr& word) {
    if (word.equalsi(kStarting)) return State::Starting;
    if (word.equalsi(L"READY")) return State::Ready;
    return word.equalsi(L"STOPPING") ? State::Stopping : State::Absent;
}

bool record(const Report& report) {
    const coresync lock{framework().pluginLock};
    const State before = stateOf(report.name);
    const State now = stateNamed(report.stateWord);
    if (now == State::Stopping && (before == State::Absent || before == State::Stopping)) return false;

    PropertyBag entry = liveEntry(report.name);
    if (now == State::Stopping) entry.set(kStopReason, report.stopReason);
    entry.set(kState, report.stateWord);
    if (report.pid != 0) {
        entry.setInt64(kPid, report.pid);
        watchProcess(report.pid);
    }
    // Those who wait on a ready service wait for it to go, and stopping is only a step on that way.
    if (now == State::Ready || (now == State::Stopping && before != State::Ready)) wakeWaiters(entry);
    return true;
}

PropertyBag allEntries() {
    const coresync lock{framework().pluginLock};
    return table();
}

std::optional<PropertyBag> entryOf(const wstr& name) {
    const coresync lock{framework().pluginLock};
    if (!table().isBag(name)) return std::nullopt;
    const PropertyBag entry = table().getBag(name);
    return std::optional<PropertyBag>{std::in_place, entry};
}

State stateOf(const wstr& name) {
    const coresync lock{framework().pluginLock};
    return stateNamed(table().getBag(name).get(kState, L""));
}

void addWaiter(const wstr& name, HANDLE event) {
    const coresync lock{framework().pluginLock};
    PropertyBag entry = liveEntry(name);
    if (!entry.contains(kState)) {
        SysMessage(kTrace, L"Adding windowsService %s for waitReady", name);
        entry.add(kState, kStarting);
    }
    entry.addInt64(kWaitOnEvent, numberOf(event));
}

void removeWaiter(const wstr& name, HANDLE event) {
    const coresync lock{framework().pluginLock};
    PropertyBag entry = table().getBag(name);
    wstr number;
    for (size_t next = 0; (next = entry.getNext(kWaitOnEvent, number, next)) != 0;) {
        if (number.toInt64() == numberOf(event)) return entry.remove(next - 1);
    }
}

void stopProcessWatch() {
    const coresync lock{framework().pluginLock};
    if (mytermproc* watch = std::exchange(g_processWatch, nullptr)) watch->stop();
}

}  // namespace services
}  // namespace CORE
