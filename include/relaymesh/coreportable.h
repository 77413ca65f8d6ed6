/// Small wrappers around Windows facilities: processes, SIDs, names, tokens and window placement.
/// A failing system call gives a plain result (empty text, null, false or 0), never an exception.
///
/// Layer: common
/// Ownership and threading: any thread. Handles passed in stay the caller's; each function that returns memory
/// says how it is freed.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <shellapi.h>

namespace CORE {

class RMX_API coreportable {
public:
    enum WNDPOS : int {
        posCentre = 0,
        posUpperCentre = 1,  ///< Centred left to right, a third of the way down.
        posTopLeft = 2,
        posTopRight = 3,
        posBottomLeft = 4,
        posBottomRight = 5,
        posTaskbar = 6,  ///< The corner of the taskbar's notification end.
    };

    /// Whether ordinary processes are barred from the process's handles and memory. A failure is logged.
    [[nodiscard]] static bool IsProtectedProcess(unsigned long pid);
    /// The Windows session of a process; `pid` 0 is this process.
    [[nodiscard]] static unsigned long getSessionId(unsigned long pid = 0);

    [[nodiscard]] static wstr convertSidToStringSid(PSID sid);
    /// The caller frees the result with LocalFree.
    [[nodiscard]] static PSID convertStringSidToSid(const wchar_t* text);
    /// Looks `sid` up on `systemName` (null: this computer). The outputs change only on success.
    static bool getAccountInfo(PSID sid, wstr& name, wstr& domain, SID_NAME_USE* use = nullptr,
                               const wchar_t* systemName = nullptr);

    /// This computer's fully qualified DNS name.
    [[nodiscard]] static wstr getComputerDomainName();
    /// The calling thread's user, impersonated or not, as DOMAIN\name.
    [[nodiscard]] static wstr getUserDomainName();
    [[nodiscard]] static wstr getLongPathName(const wchar_t* path);

    /// Token information of any class, whatever the result type says. The caller frees it with `free`.
    [[nodiscard]] static TOKEN_USER* getTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS kind = TokenUser);
    /// A null `process` is this process.
    [[nodiscard]] static TOKEN_USER* getTokenInfoFromProcess(HANDLE process, TOKEN_INFORMATION_CLASS kind = TokenUser);
    /// A null `thread` is this thread, for which the process token stands in when it does not impersonate.
    /// A thread token that cannot be opened, such as an anonymous one, gives null.
    [[nodiscard]] static TOKEN_USER* getTokenInfoFromThread(HANDLE thread, TOKEN_INFORMATION_CLASS kind = TokenUser);

    /// Whether `token` (null: the calling thread's) has administrator rights as it stands.
    [[nodiscard]] static bool isAdmin(HANDLE token = nullptr);
    /// Like `isAdmin`, but an administrator's filtered token counts too. Returns whether the check could be made.
    static bool IsMemberOfAdministratorsGroup(HANDLE token, int& isMember);

    /// Closes the popups that `window` owns, depth first, stopping at one that refuses; then, with `closeSelf`,
    /// the window.
    static void CloseWindowTree(HWND window, bool closeSelf);
    /// Restores the window, or the last enabled popup in its chain, and brings it to the front.
    static void SetForegroundWindow(HWND window);
    /// Fills `data` with the taskbar's place and returns the corner of its notification end.
    static WNDPOS getTaskbarData(APPBARDATA* data);

    /// The size of a window whose client area is one pixel.
    static bool getWindowBorderSize(long& width, long& height, long style, long exStyle);
    static bool getWindowBorderSize(HWND window, long& width, long& height);

    /// Places a window in the primary work area. `width` and `height` come in as the client size, in pixels or
    /// in `percent` of the work area, and go out as the window size.
    static void getWndPosition(WNDPOS position, long& x, long& y, long& width, long& height, bool percent, long style,
                               long exStyle, long minWidth, long minHeight);
    static void getWndPosition(HWND window, WNDPOS position, long& x, long& y, long& width, long& height, bool percent,
                               long minWidth, long minHeight);

    /// Turns a client rectangle into a window rectangle within the work area of the nearest monitor.
    static void getWndPositionOnScreen(long& x, long& y, long& width, long& height, long style, long exStyle,
                                       long minWidth, long minHeight);
    static void getWndPositionOnScreen(HWND window, long& x, long& y, long& width, long& height, long minWidth,
                                       long minHeight);

    /// A 64-bit process is never under WOW64 and has no file-system redirection to switch.
    static bool IsWow64() { return false; }
    static bool DisableWow64FsRedirection(void** /*previous*/) { return false; }
    static bool RevertWow64FsRedirection(void* /*previous*/) { return false; }
};

}  // namespace CORE
