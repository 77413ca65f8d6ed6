#include "logging/crash/dbg_help.h"

#include <relaymesh/log.h>

#include "libs/common/modules.h"

namespace CORE {
namespace {

constinit StackWalkFunctions g_functions{};
constinit HMODULE g_keptModule = nullptr;

bool findAll(HMODULE module, StackWalkFunctions& to) {
    const auto find = [module](const char* name, auto& function) {
        if (findExport(module, name, function)) return true;
        SysMessage(kDebug, L"DbgHelp GetProcAddress of '%S', error: %s", name, wstr::formatError(GetLastError()));
        return false;
    };
    return find("StackWalk64", to.StackWalk64) && find("SymCleanup", to.SymCleanup) &&
           find("SymEnumSymbols", to.SymEnumSymbols) && find("SymFunctionTableAccess64", to.SymFunctionTableAccess64) &&
           find("SymGetLineFromAddr64", to.SymGetLineFromAddr64) && find("SymGetModuleBase64", to.SymGetModuleBase64) &&
           find("SymGetModuleInfo64", to.SymGetModuleInfo64) && find("SymGetSymFromAddr64", to.SymGetSymFromAddr64) &&
           find("SymInitialize", to.SymInitialize) && find("SymSetContext", to.SymSetContext) &&
           find("SymSetOptions", to.SymSetOptions) && find("SymRegisterCallbackW64", to.SymRegisterCallbackW64);
}

}  // namespace

UniqueModule loadSystemDbgHelp() {
    UniqueModule module;
    wchar_t systemFolder[MAX_PATH]{};
    if (GetSystemDirectoryW(systemFolder, MAX_PATH) != 0)
        module = loadLibraryQuietly(wstr{systemFolder} + L"\\DbgHelp.dll");
    if (module) {
        SysMessage(kDebug, L"System dir DbgHelp selected");
    } else {
        SysMessage(kInfo, L"DbgHelp.dll not found");
    }
    return module;
}

const StackWalkFunctions* loadDbgHelpFunctions() {
    if (!g_keptModule) {
        UniqueModule module = loadSystemDbgHelp();
        if (!module || !findAll(module.get(), g_functions)) return nullptr;
        g_keptModule = module.release();
    }
    return &g_functions;
}

}  // namespace CORE
