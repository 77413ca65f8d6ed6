#include "wine/host_call.h"

#include <cstdio>
#include <string>

#include "wine/stand_in.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace standin {
namespace {

constexpr wchar_t kHostLibrary[] = L"relaymesh_host.dll.so";

std::wstring hostLibraryPath() {
    std::wstring path(32768, L'\0');
    GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path.data(), static_cast<DWORD>(path.size()));
    path.resize(path.rfind(L'\\') + 1);
    return path + kHostLibrary;
}

/// Whether the host library loads. Said once, since every stand-in that needs it then fails.
bool hostLibraryLoads(const std::wstring& path) {
    const DWORD error = GetLastError();
    const bool loads = LoadLibraryW(path.c_str()) != nullptr;
    if (!loads) {
        const DWORD reason = GetLastError();
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr, "stand-in: %ls is missing; TLS, RSA and the logon that rely on it fail\n",
                         path.c_str());
        } else {
            std::fprintf(stderr,
                         "stand-in: %ls cannot be loaded (error %lu); TLS, RSA and the logon that rely on it fail\n",
                         path.c_str(), reason);
        }
    }
    SetLastError(error);
    return loads;
}

}  // namespace

void* hostExport(const char* name) {
    const std::wstring path = hostLibraryPath();
    static const bool loads = hostLibraryLoads(path);
    return loads ? exportOf(path.c_str(), name) : nullptr;
}

}  // namespace standin
