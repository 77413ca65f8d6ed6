#include "wine/host_call.h"

#include <string>

#include "wine/stand_in.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace standin {

void* hostExport(const char* name) {
    std::wstring path(32768, L'\0');
    GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path.data(), static_cast<DWORD>(path.size()));
    path.resize(path.rfind(L'\\') + 1);
    return exportOf((path + L"relaymesh_host.dll.so").c_str(), name);
}

}  // namespace standin
