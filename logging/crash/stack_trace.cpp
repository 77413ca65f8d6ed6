#include "logging/crash/stack_trace.h"

#include <relaymesh/crash.h>
#include <relaymesh/log.h>

#include "libs/common/runtime/fault_guard.h"
#include "logging/crash/crash_state.h"
#include "logging/crash/symbol_path.h"

namespace CORE {
namespace {

/// A damaged stack can lead the walk in circles.
constexpr int kMaxFrames = 256;
constexpr DWORD kMaxSymbolName = 1024;

void logStackTraceError(const wchar_t* function) {
    SysMessage(kWarn, L"Stacktrace function %s failed, Error %s", function, wstr::formatError(GetLastError()));
}

BOOL CALLBACK logSymbolEvent(HANDLE /*process*/, ULONG action, ULONG64 data, ULONG64 /*context*/) {
    if (action != CBA_DEBUG_INFO) return FALSE;
    runGuarded([data] {
        wstr text = reinterpret_cast<const wchar_t*>(data);
        if (!text.trim().empty() && text.find(L"not found") == wstr::npos) SysMessage(kDebug, L"%s", text);
    });
    return FALSE;
}

UniqueHandle duplicate(HANDLE handle) {
    UniqueHandle copy;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

/// The symbols of this process. DbgHelp tells its users apart by their process handles, so with a handle of our own
/// we do not disturb a host that uses it too.
class SymbolSession {
public:
    explicit SymbolSession(const StackWalkFunctions& dbgHelp) : dbgHelp_{dbgHelp} {
        dbgHelp_.SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_NO_PROMPTS |
                               SYMOPT_DEBUG);
        if (!dbgHelp_.SymInitialize(process_.get(), nullptr, TRUE)) logStackTraceError(L"SymInitialize");
        if (!dbgHelp_.SymRegisterCallbackW64(process_.get(), logSymbolEvent, 0)) {
            logStackTraceError(L"SymRegisterCallbackW64");
        }
    }

    ~SymbolSession() {
        if (!dbgHelp_.SymCleanup(process_.get())) runGuarded([] { logStackTraceError(L"SymCleanup"); });
    }

    /// Steps one frame outward; false at the end of the stack.
    bool step(STACKFRAME64& frame, CONTEXT& context) const {
        SetLastError(ERROR_SUCCESS);
        if (dbgHelp_.StackWalk64(IMAGE_FILE_MACHINE_AMD64, process_.get(), thread_.get(), &frame, &context, nullptr,
                                 dbgHelp_.SymFunctionTableAccess64, dbgHelp_.SymGetModuleBase64, nullptr)) {
            return frame.AddrFrame.Offset != 0;
        }
        if (GetLastError() != ERROR_SUCCESS) logStackTraceError(L"StackWalk64");
        return false;
    }

    [[nodiscard]] wstr describe(DWORD64 address) const {
        IMAGEHLP_LINE64 line{.SizeOfStruct = sizeof line};
        DWORD offsetInLine = 0;
        const bool hasLine = dbgHelp_.SymGetLineFromAddr64(process_.get(), address, &offsetInLine, &line);
        const wstr file = hasLine ? wstr::to_wstr(line.FileName) : L"(Unknown)";
        // Without a symbol file the nearest export would be named, which misleads.
        const wstr symbol = hasLine ? symbolAt(address) : L"(Unknown)";

        IMAGEHLP_STACK_FRAME scope{.InstructionOffset = address};
        dbgHelp_.SymSetContext(process_.get(), &scope, nullptr);
        return wstr::printf(L"(%s) %s [0x%I64X] @ %d in %s\r\n", moduleAt(address).c_str(), symbol.c_str(), address,
                            hasLine ? line.LineNumber : 0, file.c_str());
    }

private:
    [[nodiscard]] wstr moduleAt(DWORD64 address) const {
        IMAGEHLP_MODULE64 module{.SizeOfStruct = sizeof module};
        const bool found = dbgHelp_.SymGetModuleInfo64(process_.get(), address, &module);
        return found ? wstr::to_wstr(module.ModuleName) : L"Unknown";
    }

    [[nodiscard]] wstr symbolAt(DWORD64 address) const {
        alignas(IMAGEHLP_SYMBOL64) char room[sizeof(IMAGEHLP_SYMBOL64) + kMaxSymbolName]{};
        auto* symbol = new (room) IMAGEHLP_SYMBOL64{sizeof(IMAGEHLP_SYMBOL64)};
        symbol->MaxNameLength = kMaxSymbolName;
        DWORD64 offsetInSymbol = 0;
        const bool found = dbgHelp_.SymGetSymFromAddr64(process_.get(), address, &offsetInSymbol, symbol);
        return found ? wstr::to_wstr(symbol->Name) : L"(Unknown)";
    }

    const StackWalkFunctions& dbgHelp_;
    UniqueHandle process_ = duplicate(GetCurrentProcess());
    UniqueHandle thread_ = duplicate(GetCurrentThread());
};

void logOwnStack(const StackWalkFunctions& dbgHelp, const CONTEXT& context) {
    SysMessage(kInfo,
               L"\n********************************\n********** StackTrace **********\n"
               L"********************************");
    const bool logged = runGuarded([&] {
        SysMessage(kInfo, L"Program %s\nThread 0x%lX\nStack trace:\n%s", programPathForReport(), GetCurrentThreadId(),
                   walkStack(dbgHelp, context));
    });
    if (!logged) SysMessage(kError, L"Exception in LogStackTrace");
    SysMessage(kInfo,
               L"\n************************************\n********** End StackTrace **********\n"
               L"************************************");
}

}  // namespace

wstr walkStack(const StackWalkFunctions& dbgHelp, CONTEXT context) {
    STACKFRAME64 frame{.AddrPC = {context.Rip, 0, AddrModeFlat},
                       .AddrFrame = {context.Rbp, 0, AddrModeFlat},
                       .AddrStack = {context.Rsp, 0, AddrModeFlat}};
    const SymbolSession session{dbgHelp};
    wstr trace;
    for (int depth = 0; depth < kMaxFrames && session.step(frame, context); ++depth) {
        trace << session.describe(frame.AddrPC.Offset);
    }
    return trace;
}

wstr programPathForReport() {
    wstr path = wstr::getModuleName();
    return path.empty() ? L"<UNKNOWN>" : path;
}

void LogStackTrace() {
    const CrashGuard guard;
    if (!guard) return;
    CONTEXT context{};
    RtlCaptureContext(&context);

    runGuarded(SetSymbolPath);
    const coresync turn{g_crashState->lock};
    runGuarded([&] {
        if (const StackWalkFunctions* dbgHelp = loadDbgHelpFunctions()) return logOwnStack(*dbgHelp, context);
        SysMessage(kInfo, L"Stack trace not available, no DbgHelp.dll loaded");
        SysMessage(kInfo, L"STACKTRACE NOT AVAILABLE WHEN NO PDB FILES AROUND");
    });
}

}  // namespace CORE
