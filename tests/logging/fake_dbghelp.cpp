// A DbgHelp that cannot walk stacks, and whose dumps take no time unless FAKE_DUMP_MS asks for so many milliseconds:
// each is a line about what was asked for.
#include <relaymesh/api.h>

#define _IMAGEHLP_SOURCE_  // Declares the function without importing it.
#include <dbghelp.h>

#include <cwchar>
#include <iterator>
#include <string>

#pragma clang diagnostic ignored "-Wdll-attribute-on-redeclaration"

extern "C" __declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE type,
                                                               PMINIDUMP_EXCEPTION_INFORMATION exception,
                                                               PMINIDUMP_USER_STREAM_INFORMATION,
                                                               PMINIDUMP_CALLBACK_INFORMATION) {
    if (GetEnvironmentVariableW(L"FAKE_DUMP_FAILS", nullptr, 0) != 0) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (wchar_t delay[16]{}; GetEnvironmentVariableW(L"FAKE_DUMP_MS", delay, std::size(delay)) != 0) {
        Sleep(std::wcstoul(delay, nullptr, 10));
    }
    const std::string text = "type " + std::to_string(type) + (exception ? " with exception" : "");
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
