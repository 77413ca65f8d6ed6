#include "logging/crash/crash_report.h"

#include <relaymesh/log.h>

#include <atomic>
#include <string_view>

#include "libs/common/runtime/fault_guard.h"
#include "logging/crash/crash_dump.h"
#include "logging/crash/crash_state.h"
#include "logging/crash/stack_trace.h"
#include "logging/crash/symbol_path.h"
#include "logging/log_lifecycle.h"

namespace CORE {
namespace {

constexpr DWORD kRepeatWindowMs = 2000;
constexpr ULONG_PTR kExecuteAccess = 8;

constexpr DWORD kReporterLineLimitMs = 10'000;
constexpr DWORD kReporterDumpLimitMs = 600'000;

constinit std::atomic<bool> g_dumpOnVerifierStop = false;
constinit std::atomic<DWORD> g_lastCode = 0;
constinit std::atomic<DWORD> g_lastTick = 0;

/// Several handlers see one exception in turn.
bool wasJustReported(DWORD code) {
    return code == g_lastCode && GetTickCount() - g_lastTick < kRepeatWindowMs;
}

/// The text of a verifier stop, which arrives as debug output; null for any other debug output.
const char* verifierStopText(const EXCEPTION_RECORD& record) {
    if (record.NumberParameters < 2) return nullptr;
    const auto* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    return text && std::string_view{text}.starts_with("VERIFIER STOP") ? text : nullptr;
}

/// Logs why, if an exception is reported before any handler has seen it.
bool announceAtFirstChance(DWORD code, const EXCEPTION_RECORD& record) {
    if (code == kHeapCorruption) {
        runGuarded([&] { SysMessage(kFatal, L"GOT HEAP CORRUPTION (flags=0x%X)", record.ExceptionFlags); });
        return true;
    }
    if (code == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 1 &&
        record.ExceptionInformation[0] == kExecuteAccess) {
        runGuarded([] { SysMessage(kFatal, L"GOT DEP ACCESS VIOLATION"); });
        return true;
    }
    const char* stop = code == DBG_PRINTEXCEPTION_C && g_dumpOnVerifierStop ? verifierStopText(record) : nullptr;
    if (stop) runGuarded([stop] { SysMessage(kFatal, L"VERIFIER: %S", stop); });
    return stop != nullptr;
}

void logFault(DWORD code, const EXCEPTION_RECORD& record, const wstr& trace) {
    if (code == EXCEPTION_ACCESS_VIOLATION) {
        SysMessage(kFatal, L"Program %s\nThread 0x%lX @ 0x%p attempted to %s address 0x%p\nStack trace:\n%s",
                   programPathForReport(), GetCurrentThreadId(), record.ExceptionAddress,
                   record.ExceptionInformation[0] != 0 ? L"write to" : L"read from", record.ExceptionInformation[1],
                   trace);
    } else {
        SysMessage(kFatal,
                   L"Program %s\nThread 0x%lX encountered a machine exception code 0x%08lX @ 0x%p\nStack trace:\n%s",
                   programPathForReport(), GetCurrentThreadId(), code, record.ExceptionAddress, trace);
    }
}

void logException(DWORD code, const EXCEPTION_POINTERS& exception) {
    const StackWalkFunctions* dbgHelp = loadDbgHelpFunctions();
    if (!dbgHelp) {
        SysMessage(kFatal,
                   L"Program %s, thread 0x%lX encountered a machine exception code 0x%08lX at address 0x%p "
                   L"(no pdb files found or DbgHelp.dll not loaded)",
                   programPathForReport(), GetCurrentThreadId(), code, exception.ExceptionRecord->ExceptionAddress);
        return;
    }
    SysMessage(kInfo,
               L"\n******************************************\n********** Exception StackTrace **********\n"
               L"******************************************");
    const bool logged =
        runGuarded([&] { logFault(code, *exception.ExceptionRecord, walkStack(*dbgHelp, *exception.ContextRecord)); });
    if (!logged) SysMessage(kFatal, L"Exception in HandleMachineExceptions2");
    SysMessage(kInfo,
               L"\n**********************************************\n"
               L"********** Exception End StackTrace **********\n"
               L"**********************************************");
}

/// The process is damaged, so each step may fail without costing the next.
void report(DWORD code, EXCEPTION_POINTERS* exception) {
    runGuarded(SetSymbolPath);
    const coresync turn{g_crashState->lock};
    runGuarded([&] { logException(code, *exception); });
    writeCrashDump(DumpRule::OncePerProcess, exception);
    flushLog();
    g_lastTick = GetTickCount();
    g_lastCode = code;
}

[[noreturn]] void endProcess() {
    for (;;) TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
}

struct Overflow {
    EXCEPTION_POINTERS* exception;
    DWORD threadId;
    HANDLE logged;  ///< Set once the line is out.
};

DWORD WINAPI stackOverflowReporter(void* argument) {
    auto& overflow = *static_cast<Overflow*>(argument);
    const CrashGuard guard;
    runGuarded([] { SysMessage(kFatal, L"GOT STACK OVERFLOW"); });
    flushLog();
    if (overflow.logged) SetEvent(overflow.logged);
    writeCrashDump(DumpRule::Forced, overflow.exception, overflow.threadId);
    flushLog();
    endProcess();
}

}  // namespace

void reportVerifierStops() {
    g_dumpOnVerifierStop = true;
}

void HandleMachineExceptions2(DWORD code, EXCEPTION_POINTERS* exception, bool firstChance) {
    const CrashGuard guard;
    if (!guard) return;
    if (wasJustReported(code)) {
        runGuarded([] { SysMessage(kDebug, L"Secondary SEH handler exception dropped"); });
    } else if (firstChance ? announceAtFirstChance(code, *exception->ExceptionRecord) : code != kHeapCorruption) {
        report(code, exception);
    }
}

void reportStackOverflow(EXCEPTION_POINTERS* exception) {
    // The reporter gets stuck if this thread holds the loader's lock, the heap's or the log's.
    const UniqueHandle logged{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Overflow overflow{exception, GetCurrentThreadId(), logged.get()};
    const UniqueHandle reporter{CreateThread(nullptr, 0, stackOverflowReporter, &overflow, 0, nullptr)};
    if (!reporter) endProcess();
    if (!logged) {
        // Nothing tells a stuck reporter from a slow dump, so it has both limits.
        WaitForSingleObject(reporter.get(), kReporterLineLimitMs + kReporterDumpLimitMs);
    } else if (WaitForSingleObject(logged.get(), kReporterLineLimitMs) == WAIT_OBJECT_0) {
        WaitForSingleObject(reporter.get(), kReporterDumpLimitMs);
    }
    endProcess();
}

void reportSecurityFailure(const wchar_t* name) {
    const CrashGuard guard;
    runGuarded([name] { SysMessage(kError, L"SECURITY FAILURE type: %s", name); });
    if (guard) writeCrashDump(DumpRule::Forced);
    flushLog();
    endProcess();
}

}  // namespace CORE
