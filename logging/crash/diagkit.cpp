// Running the installation's diagnostic tool.
#include <relaymesh/crash.h>
#include <relaymesh/log.h>

#include "libs/common/runtime/fault_guard.h"
#include "logging/crash/crash_dump.h"
#include "logging/crash/crash_state.h"

namespace CORE {
namespace {

wstr quotedIfNeeded(const wstr& argument) {
    return argument.find_first_of(L" \t") == wstr::npos ? argument : wstr{L'"'} + argument + L'"';
}

/// Empty, with the last error set, rather than cut short: part of a path would name some other program.
wstr wholeProgramPath() {
    constexpr DWORD kLongestPath = 32'768;
    wstr path{kLongestPath, L'\0'};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), kLongestPath);
    return length != 0 && length < kLongestPath ? path.left(length) : wstr{};
}

bool runDiagkit(bool dumpProcess) {
    const wstr program = wholeProgramPath();
    if (program.empty()) {
        SysMessage(kError, L"No diagkit spawned, GetModuleFileName error: %s", wstr::formatError(GetLastError()));
        return false;
    }
    const wstr tool = wstr::dropLastPath(wstr::dropLastPath(program)) + L"\\Diagkit\\qv_diag.exe";
    wstr commandLine = quotedIfNeeded(tool) + (dumpProcess ? L" -base -dumpproc " : L" -base ") +
                       quotedIfNeeded(wstr::dropSuffix(wstr::lastPath(program)));

    STARTUPINFOW startup{.cb = sizeof startup};
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(tool, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                        &startup, &started)) {
        SysMessage(kError, L"No diagkit spawned, CreateProcess error %s", wstr::formatError(GetLastError()));
        return false;
    }
    const UniqueHandle process{started.hProcess};
    const UniqueHandle thread{started.hThread};
    SysMessage(kInfo, L"Diagkit spawned");
    WaitForSingleObject(process.get(), INFINITE);
    return true;
}

}  // namespace

void InvokeDiagkit(bool dumpProcess) {
    const CrashGuard guard;
    if (!guard) return;
    const bool completed = runGuarded([dumpProcess] {
        g_crashState->prepareForDump();
        if (!runDiagkit(dumpProcess) && dumpProcess) writeCrashDump(DumpRule::OncePerProcess);
    });
    if (!completed) runGuarded([] { SysMessage(kInfo, L"EXCEPTION in InvokeDiagkit"); });
}

}  // namespace CORE
