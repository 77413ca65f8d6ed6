/// Talking to the desktop: message boxes that never block a service, and the environment-change broadcast.
///
/// Layer: common
/// Ownership and threading: stateless; any thread. A box blocks its caller until it is answered.
#pragma once

#include <relaymesh/api.h>

#include <cstdarg>

namespace CORE {

class RMX_API coremsgbox {
public:
    /// False only when the process is known to run on an invisible window station.
    [[nodiscard]] static bool isInteractive();

    /// Shows the formatted text and returns the button pressed; 0, showing nothing, when not `isInteractive()`.
    /// A null `owner` is the desktop window and a null `caption` the program's file name.
    static int msgbox(HWND owner, const wchar_t* caption, unsigned int type, const wchar_t* format, va_list arguments);
    static int msgbox(HWND owner, unsigned int type, const wchar_t* format, ...);
    static int msgbox(HWND owner, const wchar_t* format, ...);
    static int msgbox(unsigned int type, const wchar_t* format, ...);
    static int msgbox(const wchar_t* format, ...);
};

}  // namespace CORE

/// Tells all top-level windows that the environment changed. Returns what SendMessageTimeout returns.
extern "C" RMX_API LRESULT EnvSyncW();
