#include "logging/crash/crash_dump.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/crash.h>
#include <relaymesh/data_folder.h>
#include <relaymesh/log.h>

#include <sddl.h>

#include <atomic>
#include <cstdlib>

#include "libs/common/last_error_text.h"
#include "libs/common/runtime/fault_guard.h"
#include "logging/client_program.h"
#include "logging/crash/crash_state.h"
#include "logging/crash/dbg_help.h"
#include "logging/log_lifecycle.h"

namespace CORE {
namespace {

constexpr int kLastNameAttempt = 10;
constexpr auto kDumpContent =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemory | MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
                               MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo);

constinit std::atomic<bool> g_dumpMade = false;

/// "qvnd-812.dmp", then "qvnd-812 (2).dmp" and so on.
wstr crashDumpFileName(const wstr& folder, int attempt) {
    wstr name = folder + L'\\' + moduleBaseName() + L'-';
    name << GetCurrentProcessId();
    if (attempt > 1) name << L" (" << attempt << L')';
    return name + L".dmp";
}

/// The first name that is free, or else the last one; empty when there is no folder.
wstr chooseDumpPath() {
    const wstr folder = getDataDirectory(isClientProgram()) + L"\\Dumps";
    if (!createDirectoryPath(folder)) {
        SysMessage(kInfo, L"No crashdump written, no dir found");
        return {};
    }
    for (int attempt = 1;; ++attempt) {
        wstr path = crashDumpFileName(folder, attempt);
        if (attempt == kLastNameAttempt || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return path;
    }
}

/// A full dump holds the process's keys, so the file is for SYSTEM, the administrators and the process's user alone.
UniqueFile createPrivateFile(const wstr& path) {
    wstr access = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    if (const Unique<TOKEN_USER*, std::free> user{coreportable::getTokenInfoFromProcess(nullptr)}) {
        access << L"(A;;FA;;;" << coreportable::convertSidToStringSid(user->User.Sid) << L')';
    }
    UniqueLocal<void> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(access, SDDL_REVISION_1, descriptor.put(), nullptr)) {
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    DeleteFileW(path);  // Overwritten, an old file would keep its access list.
    return UniqueFile{
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
}

bool writeMiniDumpFile(EXCEPTION_POINTERS* exception, DWORD threadId) {
    const UniqueModule dbgHelp = loadSystemDbgHelp();
    if (!dbgHelp) return false;
    const wstr path = chooseDumpPath();
    if (path.empty()) return false;

    decltype(&MiniDumpWriteDump) writeDump = nullptr;
    if (!findExport(dbgHelp.get(), "MiniDumpWriteDump", writeDump)) {
        SysMessage(kError, L"No crashdump written, cannot get addr of MiniDumpWriteDump, error: %s", lastErrorText());
        return false;
    }
    const UniqueFile file = createPrivateFile(path);
    if (!file) {
        SysMessage(kError, L"No crashdump written, cannot open file, error: %s", lastErrorText());
        return false;
    }

    MINIDUMP_EXCEPTION_INFORMATION information{threadId, exception, TRUE};
    if (!writeDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), kDumpContent,
                   exception ? &information : nullptr, nullptr, nullptr)) {
        SysMessage(kError, L"crashdump write failed, error: %s", lastErrorText());
        return false;
    }
    SysMessage(kError, L"crashdump written ok, file = %s", path);
    return true;
}

/// The heap may be exhausted, and a line that cannot be logged must not cost the dump.
void note(const wchar_t* text) {
    runGuarded([text] { SysMessage(kInfo, L"%s", text); });
}

}  // namespace

void writeCrashDump(DumpRule rule, EXCEPTION_POINTERS* exception, DWORD threadId) noexcept {
    if (rule == DumpRule::OncePerProcess && g_dumpMade.exchange(true)) {
        return note(L"MakeCrashDump: A dump is already created for this process instance, skipping...");
    }
    const coresync turn{g_crashState->lock};
    runGuarded([] { g_crashState->prepareForDump(); });
    note(L"Trying to make a MiniDump");
    flushLog();  // The dump takes long, stops the writer meanwhile, and may be the last thing that happens.

    bool written = false;
    if (!runGuarded([&] { written = writeMiniDumpFile(exception, threadId); })) note(L"EXCEPTION in MiniDump create");
    if (!written) note(L"The MiniDump creation FAILED");
}

void MakeCrashDump() {
    if (const CrashGuard guard; guard) writeCrashDump(DumpRule::OncePerProcess);
}

}  // namespace CORE
