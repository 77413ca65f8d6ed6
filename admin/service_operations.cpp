// Reporting, reading and awaiting the state of a Windows service. The node manager has the last word on all of them.
#include <relaymesh/coreosver.h>
#include <relaymesh/coresecurity.h>
#include <relaymesh/log.h>

#include "admin/service_table.h"
#include "admin/system_operations.h"
#include "libs/common/last_error_text.h"
#include "libs/common/scope_exit.h"
#include "libs/common/strings/is_one_of.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

using services::State;

constexpr wchar_t kSetState[] = L"SetWindowsServiceState";
constexpr wchar_t kWaitForChange[] = L"WaitForWindowsServiceStateChange";
constexpr wchar_t kKill[] = L"KillWindowsService";

constexpr wchar_t kNameIsMandatory[] = L"Name is mandatory";
constexpr wchar_t kHasStopped[] = L"The specified service has stopped";
constexpr wchar_t kIsStopping[] = L"The specified service is stopping";
constexpr wchar_t kWaitTimeout[] = L"Wait timeout";

constexpr const wchar_t* kStopReasons[] = {L"ServiceShutdown", L"ComponentShutdown", L"SystemShutdown"};

bool isNodeManager() {
    return g_messaging->hasStartFlag(kStartNodeManager);
}

void logParameters(const SystemCall& call, const wchar_t* operationName) {
    SysMessage(kTrace, L"%s, parameters: %s", operationName, call.request.flattenForDisplay());
}

bool refuseNameless(const SystemCall& call, const wchar_t* operationName) {
    SysMessage(kWarn, L"%s, Name is mandatory", operationName);
    return call.fail(kNameIsMandatory);
}

bool refuseParameter(const SystemCall& call, const wchar_t* complaint, const wstr& value) {
    SysMessage(kWarn, L"%s, %s: %s", kSetState, complaint, value);
    return call.fail(complaint);
}

bool inNodeManager(const SystemCall& call, const wchar_t* operationName, bool (*serve)(const SystemCall&)) {
    if (const Ref<MessageChannel> nodeManager = g_messaging->getSessionChannel())
        return call.relay(kSystemQueue, operationName, call.request, nodeManager.get());
    if (!isNodeManager()) return call.fail(L"qvnd channel not available");
    logParameters(call, operationName);
    return serve(call);
}

void passReportOn(const SystemCall& call, MessageChannel& nodeManager) {
    PropertyBag report{call.request};
    report.setInt64(services::kPid, GetCurrentProcessId());
    PropertyBag ignored;
    call.item.SendMsg(kSystemQueue, kSetState, report, ignored, nullptr, nullptr, &nodeManager);
}

UniqueHandle openStopEvent(const wstr& name) {
    if (name.empty()) return {};
    coreSystemLocal security;
    return UniqueHandle{CreateEventW(security.attr(), FALSE, FALSE, coreosver::globalName(name))};
}

/// Waits for `change`. Returns null when it came, and otherwise what ended the wait instead.
const wchar_t* awaitChange(const SystemCall& call, HANDLE change) {
    const UniqueHandle stop = openStopEvent(call.text(L"waitStopName"));
    const HANDLE events[] = {change, g_messaging->shutdownEvent(), stop.get()};
    switch (WaitForMultipleObjects(stop ? 3 : 2, events, FALSE, call.number(L"waitTimeout", INFINITE))) {
        case WAIT_OBJECT_0: return nullptr;
        case WAIT_OBJECT_0 + 1: return L"qvnd shutdown";
        case WAIT_OBJECT_0 + 2: return L"Stop wait trigger";
        case WAIT_TIMEOUT: return kWaitTimeout;
        default: return L"Unknown error";
    }
}

bool waitForService(const SystemCall& call) {
    const wstr name = call.text(services::kName);
    if (name.empty()) return refuseNameless(call, kWaitForChange);
    const bool waitReady = call.request.getBool(L"waitReady", false);
    const State awaited = waitReady ? State::Ready : State::Absent;

    const HANDLE change = call.item.abortableEvent();
    if (!change) {
        SysMessage(kError, L"CreateEvent for windows service wait FAILED, error: %s", lastErrorText());
        return call.fail(L"Out of resources");
    }

    coresync lock{framework().pluginLock};
    State state = services::stateOf(name);
    if (state == awaited) return true;
    if (waitReady && state == State::Stopping) return call.fail(kIsStopping);
    services::addWaiter(name, change);
    // A cancel sets the event as well, and then nobody else takes it off the list before it is closed.
    const ScopeExit leaveList{[&] { services::removeWaiter(name, change); }};
    lock.unlock();

    const wchar_t* interruption = awaitChange(call, change);
    state = services::stateOf(name);
    if (state == awaited) return true;
    if (waitReady && state != State::Starting) return call.fail(state == State::Absent ? kHasStopped : kIsStopping);
    if (interruption) return call.fail(interruption);
    return call.fail(waitReady ? L"Unknown waitReady error" : L"Unknown waitExit error");
}

bool killService(const SystemCall& call) {
    const wstr name = call.text(services::kName);
    if (name.empty()) return call.fail(kNameIsMandatory);
    const std::optional<PropertyBag> entry = services::entryOf(name);
    if (!entry) return call.fail(kHasStopped);
    const auto pid = static_cast<DWORD>(entry->getInt64(services::kPid, 0));
    if (pid == 0) return call.fail(L"The specified service has no Pid specified");

    const UniqueHandle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)};
    if (!process) return call.fail(L"OpenProcess FAILED");
    if (!TerminateProcess(process.get(), 1)) return call.fail(L"TerminateProcess FAILED");
    return g_messaging->WaitForObjectOrShutdown(process.get(), INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

bool operation::getWindowsServiceState(const SystemCall& call) {
    if (const Ref<MessageChannel> nodeManager = g_messaging->getSessionChannel())
        return call.relay(kSystemQueue, L"GetWindowsServiceState", call.request, nodeManager.get());

    const wstr name = call.text(services::kName);
    const std::optional<PropertyBag> found = name.empty() ? services::allEntries() : services::entryOf(name);
    if (!found) return call.fail(L"The specified service is not started");
    call.response.attach(*found);
    return true;
}

bool operation::setWindowsServiceState(const SystemCall& call) {
    logParameters(call, kSetState);
    services::Report report{call.text(services::kName), call.text(services::kState), call.text(services::kStopReason)};
    const State state = services::stateNamed(report.stateWord);
    if (report.name.empty()) return refuseNameless(call, kSetState);
    if (state == State::Absent) return refuseParameter(call, L"Invalid state parameter", report.stateWord);
    if (state == State::Stopping && !isOneOf(report.stopReason, kStopReasons))
        return refuseParameter(call, L"Invalid stopReason parameter", report.stopReason);

    if (isNodeManager()) report.pid = call.number(services::kPid, 0);
    if (!services::record(report)) return true;
    // Asked for only now: a connection that comes later is told what has been recorded.
    if (const Ref<MessageChannel> nodeManager = g_messaging->getSessionChannel()) passReportOn(call, *nodeManager);
    return true;
}

bool operation::waitForWindowsServiceStateChange(const SystemCall& call) {
    return inNodeManager(call, kWaitForChange, waitForService);
}

bool operation::killWindowsService(const SystemCall& call) {
    return inNodeManager(call, kKill, killService);
}

}  // namespace CORE
