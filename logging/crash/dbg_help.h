/// DbgHelp, loaded at run time and only ever from the system folder. Use it under the crash lock.
#pragma once

#include <relaymesh/api.h>

#include <dbghelp.h>

#include "libs/common/unique.h"

namespace CORE {

/// Logs whether it was found.
UniqueModule loadSystemDbgHelp();

/// Sets `function` to the module's export of that name; false if there is none.
template <class Function>
bool findExport(HMODULE module, const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

struct StackWalkFunctions {
    decltype(&::StackWalk64) StackWalk64;
    decltype(&::SymCleanup) SymCleanup;
    decltype(&::SymEnumSymbols) SymEnumSymbols;
    decltype(&::SymFunctionTableAccess64) SymFunctionTableAccess64;
    decltype(&::SymGetLineFromAddr64) SymGetLineFromAddr64;
    decltype(&::SymGetModuleBase64) SymGetModuleBase64;
    decltype(&::SymGetModuleInfo64) SymGetModuleInfo64;
    decltype(&::SymGetSymFromAddr64) SymGetSymFromAddr64;
    decltype(&::SymInitialize) SymInitialize;
    decltype(&::SymSetContext) SymSetContext;
    decltype(&::SymSetOptions) SymSetOptions;
    decltype(&::SymRegisterCallback64) SymRegisterCallbackW64;
};

/// Null when DbgHelp or one of the functions is missing; the next call then tries again. Once loaded they stay.
const StackWalkFunctions* loadDbgHelpFunctions();

}  // namespace CORE
