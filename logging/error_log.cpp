// Error lines that name a failed call and its place in the source.
#include <relaymesh/log.h>

#include <ntsecapi.h>

#include <string_view>

#include "libs/common/last_error_keeper.h"

namespace CORE {

constinit const wchar_t* g_errlogOutOfMem = L"OUT-OF-MEM";

namespace {

wstr withBlank(wstr word) {
    if (!word.empty()) word << L' ';
    return word;
}

wstr functionName(const char* call) {
    const std::string_view text = call ? call : "";
    return mstr{text.substr(0, text.find('('))}._wstr();
}

}  // namespace

void core_errlog(const wchar_t* message, const wchar_t* text, int line, const char* sourceFile) {
    const LastErrorKeeper keeper;
    SysMessage(kError, L"%s%s, line=%u, src=%s", withBlank(message), text ? text : L"", line, mstr{sourceFile}._wstr());
}

void core_func_errlog(const wchar_t* message, const char* function, const wchar_t* text, int line,
                      const char* sourceFile) {
    const LastErrorKeeper keeper;
    core_errlog(message, withBlank(functionName(function)) + text, line, sourceFile);
}

void core_nt_error_log(const wchar_t* message, const char* function, long status, int line, const char* sourceFile) {
    const LastErrorKeeper keeper;
    const wstr reason = wstr::formatError(LsaNtStatusToWinError(status));
    core_func_errlog(message, function, wstr::printf(L"NTSTATUS=0x%X, system error=%s", status, reason.c_str()), line,
                     sourceFile);
}

void core_sys_error_log(const wchar_t* message, const char* function, unsigned long error, int line,
                        const char* sourceFile) {
    const LastErrorKeeper keeper;
    const wstr reason = wstr::formatError(error != 0 ? error : GetLastError());
    core_func_errlog(message, function, wstr::printf(L"err=%s", reason.c_str()), line, sourceFile);
}

}  // namespace CORE
