#include "logging/crash/crash_handlers.h"

#include <relaymesh/crash.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "logging/crash/crash_report.h"
#include "logging/log_lifecycle.h"
#include "logging/log_switches.h"

namespace CORE {
namespace {

/// A failure of the C or C++ runtime becomes a structured exception, so that it is reported like any other.
enum class RuntimeFailure : DWORD { InvalidArgument = 1, Abort, Terminate, Unexpected, PureCall };

constinit INIT_ONCE g_installed = INIT_ONCE_STATIC_INIT;
constinit std::atomic<void*> g_vectoredHandler = nullptr;
constinit std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previousFilter = nullptr;
constinit thread_local bool t_translating = false;

void raiseFailure(RuntimeFailure failure, const wchar_t* format, auto... arguments) {
    runGuarded([&] { SysMessage(kError, format, arguments...); });
    RaiseException(static_cast<DWORD>(failure), 0, 0, nullptr);
}

void onInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned line,
                        uintptr_t /*reserved*/) {
    raiseFailure(RuntimeFailure::InvalidArgument, L"INVALID ARGUMENT, expression=%s, function=%s, file=%s, line=%u",
                 expression, function, file, line);
}

void onAbortSignal(int signalNumber) {
    std::signal(SIGABRT, onAbortSignal);
    raiseFailure(RuntimeFailure::Abort, L"on abort signal, code=%u", signalNumber);
}

void onTerminate() {
    raiseFailure(RuntimeFailure::Terminate, L"on terminate handler");
}

void onRuntimeExit() {
    if (g_logSwitches.phase != LogPhase::Running) return;
    runGuarded([] { SysMessage(kDebug, L"runtime onexit called"); });
    flushLog();
}

void installRuntimeHandlers() {
    _set_invalid_parameter_handler(onInvalidParameter);
    std::signal(SIGABRT, onAbortSignal);
    std::set_terminate(onTerminate);
    std::atexit(onRuntimeExit);
}

void handle(DWORD code, EXCEPTION_POINTERS* exception, bool firstChance) {
    if (code == EXCEPTION_STACK_OVERFLOW) reportStackOverflow(exception);
    HandleMachineExceptions2(code, exception, firstChance);
}

LONG WINAPI vectoredExceptionHandler(EXCEPTION_POINTERS* exception) {
    handle(exception->ExceptionRecord->ExceptionCode, exception, /*firstChance=*/true);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI UnhandledExceptionFilter2(EXCEPTION_POINTERS* exception) {
    handle(exception->ExceptionRecord->ExceptionCode, exception, /*firstChance=*/false);
    runGuarded([] { SysMessage(kInfo, L"UnhandledExceptionFilter2 done"); });
    flushLog();
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter;
    return previous ? previous(exception) : EXCEPTION_CONTINUE_SEARCH;
}

/// Returns whether stops of the application verifier are to be reported.
bool installProcessHandlers() {
    pinModule();
    const bool verifierStops = wstr::readRegistry(productRegPath() + L"\\dumpOnAppVerifierStop", L"false").toBool();
    if (verifierStops) reportVerifierStops();
    g_previousFilter = SetUnhandledExceptionFilter(UnhandledExceptionFilter2);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    installRuntimeHandlers();
    return verifierStops;
}

void addVectoredHandler() {
    if (g_vectoredHandler) return;
    void* added = AddVectoredExceptionHandler(/*First=*/FALSE, vectoredExceptionHandler);
    void* none = nullptr;
    if (!g_vectoredHandler.compare_exchange_strong(none, added)) RemoveVectoredExceptionHandler(added);
}

void installOnce() {
    BOOL mine = FALSE;
    if (!InitOnceBeginInitialize(&g_installed, 0, &mine, nullptr) || !mine) return;
    bool verifierStops = false;
    runGuarded([&] { verifierStops = installProcessHandlers(); });
    addVectoredHandler();
    InitOnceComplete(&g_installed, 0, nullptr);
    // Only now: a first message starts the writer thread, which comes here too.
    if (verifierStops) SysMessage(kInfo, L"Crash dump generation is on for Application Verifier stop exceptions");
}

}  // namespace

void seTranslator(unsigned code, EXCEPTION_POINTERS* exception) {
    if (t_translating) handle(code, exception, /*firstChance=*/false);
}

void onUnexpected() {
    raiseFailure(RuntimeFailure::Unexpected, L"on unexpected handler");
}

void InstallUnhandledExceptionFilter() {
    installOnce();
    addVectoredHandler();
}

void InstallStructuredExceptionHandlingFilter() {
    if (!std::exchange(t_translating, true)) installOnce();
}

void UninstallExceptionFilter() {
    if (void* handler = g_vectoredHandler.exchange(nullptr)) RemoveVectoredExceptionHandler(handler);
}

/// Where every pure virtual slot of this module leads; the label is what this compiler calls the routine.
[[noreturn]] void _purecall() asm("__cxa_pure_virtual");

void _purecall() {
    raiseFailure(RuntimeFailure::PureCall, L"on pure call exception");
    std::terminate();
}

}  // namespace CORE
