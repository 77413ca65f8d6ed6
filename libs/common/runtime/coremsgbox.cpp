#include <relaymesh/coremsgbox.h>

#include <relaymesh/coreosver.h>
#include <relaymesh/corestring.h>

namespace CORE {

bool coremsgbox::isInteractive() {
    if (coreosver::level() == coreosver::notNT) return true;
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

int coremsgbox::msgbox(HWND owner, const wchar_t* caption, unsigned int type, const wchar_t* format,
                       va_list arguments) {
    if (!isInteractive()) return 0;
    const wstr title = caption ? wstr(caption) : wstr::lastPath(wstr::getModuleName());
    return MessageBoxW(owner ? owner : GetDesktopWindow(), wstr::vprintf(format, arguments), title, type);
}

int coremsgbox::msgbox(HWND owner, unsigned int type, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int button = msgbox(owner, nullptr, type, format, arguments);
    va_end(arguments);
    return button;
}

int coremsgbox::msgbox(HWND owner, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int button = msgbox(owner, nullptr, UINT{MB_OK}, format, arguments);
    va_end(arguments);
    return button;
}

int coremsgbox::msgbox(unsigned int type, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int button = msgbox(HWND{}, nullptr, type, format, arguments);
    va_end(arguments);
    return button;
}

int coremsgbox::msgbox(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int button = msgbox(HWND{}, nullptr, UINT{MB_OK}, format, arguments);
    va_end(arguments);
    return button;
}

}  // namespace CORE

LRESULT EnvSyncW() {
    constexpr UINT kTimeoutMs = 5000;
    return SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                               SMTO_ABORTIFHUNG, kTimeoutMs, nullptr);
}
