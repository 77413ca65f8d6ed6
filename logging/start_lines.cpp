#include "logging/start_lines.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/corethread.h>

#include <vector>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "logging/log_switches.h"

namespace CORE {
namespace {

constexpr size_t kVersionInfoBytes = 32'000;

struct ModuleIdentity {
    wstr name;  ///< The base name and, if the file has one, its description.
    wstr version;
};

template <class T>
const T* queryVersionValue(const std::vector<BYTE>& info, const wchar_t* path) {
    void* value = nullptr;
    UINT size = 0;
    return VerQueryValueW(info.data(), path, &value, &size) && size != 0 ? static_cast<const T*>(value) : nullptr;
}

void readFileVersionInfo(const wstr& path, ModuleIdentity& identity) {
    struct Translation {
        WORD language;
        WORD codePage;
    };

    std::vector<BYTE> info(kVersionInfoBytes);
    if (!GetFileVersionInfoW(path, 0, kVersionInfoBytes, info.data())) return;
    const auto* first = queryVersionValue<Translation>(info, L"\\VarFileInfo\\Translation");
    if (!first) return;

    const wstr block = wstr::printf(L"\\StringFileInfo\\%4.4x%4.4x\\", first->language, first->codePage);
    identity.version = queryVersionValue<wchar_t>(info, block + L"FileVersion");
    const wstr description = queryVersionValue<wchar_t>(info, block + L"FileDescription");
    if (!description.empty()) identity.name << L" - " << description;
}

ModuleIdentity identify(const wstr& path) {
    ModuleIdentity identity{.name = wstr::dropSuffix(wstr::lastPath(path))};
    runGuarded([&] { readFileVersionInfo(path, identity); });
    return identity;
}

const wchar_t* buildType(bool debugBuild) {
    return debugBuild ? L"debug" : L"release";
}

void logModuleLoadedLine(const wstr& path, bool debugBuild) {
    const ModuleIdentity module = identify(path);
    SysMessage(kInfo, L"Plugin '%s' loaded, version=%s, buildtype=%s", module.name, module.version,
               buildType(debugBuild));
}

}  // namespace

void logProgramStartLine() {
    const ModuleIdentity program = identify(wstr::getModuleName());
    SysMessage(kInfo,
               L"Program '%s' started, version=%s, pid=0x%X, buildtype=%s, usethread=%u, closeafterwrite=%u, "
               L"sessionId=%d",
               program.name, program.version, GetCurrentProcessId(), buildType(false),
               g_logSwitches.writerThread.load(), g_logSwitches.closeAfterWrite.load(), coreportable::getSessionId());
}

void sysmsgLogLoaded(HINSTANCE module, bool debugBuild) {
    wstr path = wstr::getModuleName(module);
    const bool isProgram = path.view() == wstr::getModuleName().view();
    const bool isLibrary = module == thisModule() || wstr::lastPath(path).equalsi(L"Relaymesh.dll");
    if (isProgram || isLibrary) return;
    startThread("logloaded", [path = std::move(path), debugBuild] { logModuleLoadedLine(path, debugBuild); });
}

}  // namespace CORE
