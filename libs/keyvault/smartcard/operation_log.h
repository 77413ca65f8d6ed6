#pragma once

#include <relaymesh/log.h>

namespace CORE::smartcard {

/// Writes lines that begin with the name of an operation.
struct OperationLog {
    const wchar_t* name;

    void at(SysMessageType level, const wchar_t* format, const auto&... arguments) const {
        SysMessage(level, (wstr{L"%s: "} + format).c_str(), name, arguments...);
    }
    void trace(const wchar_t* format, const auto&... arguments) const { at(kTrace, format, arguments...); }
    void debug(const wchar_t* format, const auto&... arguments) const { at(kDebug, format, arguments...); }

    /// A debug line, and false.
    bool refuse(const wchar_t* format, const auto&... arguments) const {
        debug(format, arguments...);
        return false;
    }

    /// The same for a format that ends in the text and the code of the thread's last error.
    bool refuseWithError(const wchar_t* format, const auto&... arguments) const {
        const DWORD error = GetLastError();
        return refuse(format, arguments..., wstr::errorText(error), error);
    }
};

}  // namespace CORE::smartcard
