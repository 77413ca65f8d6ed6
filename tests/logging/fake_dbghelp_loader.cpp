// Real stack traces and dumps take seconds each. A program that links this file gets, in place of the system's DbgHelp,
// the file that the environment variable FAKE_DBGHELP names: fake_dbghelp.dll, also in its children.
#include <string_view>

#include "logging/environment.h"
#include "tests/support/files.h"
#include "wine/stand_in.h"

namespace {

constexpr wchar_t kVariable[] = L"FAKE_DBGHELP";

const bool kNamedByThisProcess =
    GetEnvironmentVariableW(kVariable, nullptr, 0) == 0 &&
    SetEnvironmentVariableW(kVariable, support::besideProgram(L"fake_dbghelp.dll").c_str());

HMODULE WINAPI loadLibrary(LPCWSTR path) {
    const bool dbgHelp = std::wstring_view{path}.ends_with(L"\\system32\\DbgHelp.dll");
    return LoadLibraryExW(dbgHelp ? CORE::environmentVariable(kVariable).c_str() : path, nullptr, 0);
}

}  // namespace

RMX_REPLACE(LoadLibraryW, loadLibrary);
