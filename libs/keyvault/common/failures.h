/// How the key vault reports: failed calls go to the log, refusals to the requester's bag.
///
///     if (!ntOk(BCryptFinalizeKeyPair(key, 0), "BCryptFinalizeKeyPair")) return false;
///     if (name.empty()) return refuse(response, L"no name");
#pragma once

#include <relaymesh/log.h>
#include <relaymesh/property_bag.h>

namespace CORE {

inline constexpr wchar_t kKeyVaultTag[] = L"KeyVault";

/// Each returns whether the call succeeded, and logs it with the caller's position if not. `ntOk` is for CNG and
/// NCrypt, `winOk` for calls that set the last error, `errorOk` for those that return it, as the registry's do.
inline bool ntOk(long status, const char* call, int line = __builtin_LINE(), const char* file = __builtin_FILE_NAME()) {
    if (status < 0) core_nt_error_log(kKeyVaultTag, call, status, line, file);
    return status >= 0;
}

inline bool winOk(BOOL result, const char* call, int line = __builtin_LINE(),
                  const char* file = __builtin_FILE_NAME()) {
    if (!result) core_sys_error_log(kKeyVaultTag, call, 0, line, file);
    return result;
}

inline bool errorOk(unsigned long error, const char* call, int line = __builtin_LINE(),
                    const char* file = __builtin_FILE_NAME()) {
    if (error != ERROR_SUCCESS) core_sys_error_log(kKeyVaultTag, call, error, line, file);
    return error == ERROR_SUCCESS;
}

/// Logs `text` as an error with the caller's position. Always false.
inline bool logFailure(const wchar_t* text, int line = __builtin_LINE(), const char* file = __builtin_FILE_NAME()) {
    core_errlog(kKeyVaultTag, text, line, file);
    return false;
}

/// Makes `text` the only content of the bag, if there is one. Always false.
inline bool refuse(PropertyBag* errors, const wchar_t* text) {
    if (errors) errors->setError(text);
    return false;
}

inline bool refuse(PropertyBag& errors, const wchar_t* text) {
    return refuse(&errors, text);
}

/// `refuse`, with the same text logged as an error.
inline bool refuseAndLog(PropertyBag& errors, const wchar_t* text) {
    SysMessage(kError, L"%s", text);
    return refuse(errors, text);
}

/// The system's words for a status, followed by its number; the number alone if there are none.
[[nodiscard]] wstr ntStatusText(long status);

}  // namespace CORE
