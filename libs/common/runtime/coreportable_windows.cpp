#include <relaymesh/coreportable.h>

#include <algorithm>

namespace CORE {

namespace {

constexpr double kMarginShare = 0.002;
constexpr double kUpperCentreShare = 0.33;

long widthOf(const RECT& rect) {
    return rect.right - rect.left;
}

long heightOf(const RECT& rect) {
    return rect.bottom - rect.top;
}

long shareOf(long whole, double share) {
    return static_cast<long>(share * whole);
}

HWND enabledPopupOf(HWND window) {
    const HWND popup = GetWindow(window, GW_ENABLEDPOPUP);
    return popup == window ? nullptr : popup;
}

/// Gives a window that is too large the whole extent of the work area, margin included.
void fitExtent(long& extent, long& workExtent, long margin, long minimum) {
    if (extent > workExtent) {
        workExtent += margin;
        extent = workExtent;
    }
    extent = std::max(extent, minimum);
}

/// Keeps a window within `workExtent` from `lowest` on, along one axis. True when it had to be enlarged.
bool fitOnScreen(long& origin, long& extent, long lowest, long workExtent, long minimum) {
    origin = std::max(origin, lowest);
    if (extent < minimum) {
        origin = workExtent - minimum;
        extent = minimum;
        return true;
    }
    extent = std::min(extent, workExtent);
    origin = std::min(origin, lowest + workExtent - extent);
    return false;
}

}  // namespace

void coreportable::CloseWindowTree(HWND window, bool closeSelf) {
    HWND asked = nullptr;
    for (HWND popup = enabledPopupOf(window); popup && popup != asked; popup = enabledPopupOf(window)) {
        CloseWindowTree(popup, true);
        asked = popup;
    }
    if (closeSelf) ::SendMessageW(window, WM_CLOSE, 0, 0);
}

void coreportable::SetForegroundWindow(HWND window) {
    while (const HWND popup = enabledPopupOf(window)) window = popup;

    // Only the process that received the last input may change the foreground window.
    INPUT input{};
    input.type = INPUT_MOUSE;
    SendInput(1, &input, sizeof input);

    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (GetWindowPlacement(window, &placement) && placement.showCmd == SW_SHOWMINIMIZED) ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
}

coreportable::WNDPOS coreportable::getTaskbarData(APPBARDATA* data) {
    APPBARDATA state{};
    state.cbSize = sizeof state;
    *data = state;
    SHAppBarMessage(ABM_GETTASKBARPOS, data);
    const bool takesNoRoom = (SHAppBarMessage(ABM_GETSTATE, &state) & ABS_AUTOHIDE) != 0;

    switch (data->uEdge) {
        case ABE_LEFT:
            if (takesNoRoom) data->rc.right = 0;
            return posBottomLeft;
        case ABE_TOP:
            if (takesNoRoom) data->rc.bottom = 0;
            return posTopRight;
        default: return posBottomRight;
    }
}

bool coreportable::getWindowBorderSize(long& width, long& height, long style, long exStyle) {
    RECT rect{1, 1, 2, 2};
    if (!AdjustWindowRectEx(&rect, static_cast<DWORD>(style), FALSE, static_cast<DWORD>(exStyle))) return false;
    width = widthOf(rect);
    height = heightOf(rect);
    return true;
}

bool coreportable::getWindowBorderSize(HWND window, long& width, long& height) {
    return getWindowBorderSize(width, height, GetWindowLongW(window, GWL_STYLE), GetWindowLongW(window, GWL_EXSTYLE));
}

void coreportable::getWndPosition(WNDPOS position, long& x, long& y, long& width, long& height, bool percent,
                                  long style, long exStyle, long minWidth, long minHeight) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    APPBARDATA taskbar;
    const WNDPOS taskbarCorner = getTaskbarData(&taskbar);
    if (position == posTaskbar) position = taskbarCorner;

    const long margin = position == posCentre ? 0 : shareOf(heightOf(work), kMarginShare);
    long workWidth = widthOf(work) - margin;
    long workHeight = heightOf(work) - margin;
    if (percent) {
        width = shareOf(workWidth, width / 100.0);
        height = shareOf(workHeight, height / 100.0);
    }

    long frameWidth = 0;
    long frameHeight = 0;
    getWindowBorderSize(frameWidth, frameHeight, style, exStyle);
    width += frameWidth;
    height += frameHeight;
    fitExtent(width, workWidth, margin, minWidth);
    fitExtent(height, workHeight, margin, minHeight);

    const long freeWidth = workWidth - width;
    const long freeHeight = workHeight - height;
    if (position == posCentre || position == posUpperCentre) {
        x = freeWidth / 2;
        y = position == posCentre ? freeHeight / 2 : shareOf(freeHeight, kUpperCentreShare);
    } else if (position >= posTopLeft && position <= posBottomRight) {
        const bool atLeft = position == posTopLeft || position == posBottomLeft;
        const bool atTop = position == posTopLeft || position == posTopRight;
        x = (atLeft ? margin : freeWidth - margin) + (taskbar.uEdge == ABE_LEFT ? taskbar.rc.right : 0);
        y = (atTop ? margin : freeHeight - margin) + (taskbar.uEdge == ABE_TOP ? taskbar.rc.bottom : 0);
    }
}

void coreportable::getWndPosition(HWND window, WNDPOS position, long& x, long& y, long& width, long& height,
                                  bool percent, long minWidth, long minHeight) {
    getWndPosition(position, x, y, width, height, percent, GetWindowLongW(window, GWL_STYLE),
                   GetWindowLongW(window, GWL_EXSTYLE), minWidth, minHeight);
}

void coreportable::getWndPositionOnScreen(long& x, long& y, long& width, long& height, long style, long exStyle,
                                          long minWidth, long minHeight) {
    const RECT corner{x, y, x + 1, y + 1};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromRect(&corner, MONITOR_DEFAULTTONEAREST), &monitor);
    APPBARDATA taskbar;
    getTaskbarData(&taskbar);

    RECT window{x, y, x + width, y + height};
    AdjustWindowRectEx(&window, static_cast<DWORD>(style), FALSE, static_cast<DWORD>(exStyle));
    x = window.left;
    y = window.top;
    width = widthOf(window);
    height = heightOf(window);

    const long minX = taskbar.uEdge == ABE_LEFT ? taskbar.rc.right : monitor.rcMonitor.left;
    const long minY = taskbar.uEdge == ABE_TOP ? taskbar.rc.bottom : monitor.rcMonitor.top;
    const long workHeight = heightOf(monitor.rcWork);
    fitOnScreen(x, width, minX, widthOf(monitor.rcWork), minWidth);
    if (fitOnScreen(y, height, minY, workHeight, minHeight)) y = std::min(y, minY + workHeight - height);
}

void coreportable::getWndPositionOnScreen(HWND window, long& x, long& y, long& width, long& height, long minWidth,
                                          long minHeight) {
    getWndPositionOnScreen(x, y, width, height, GetWindowLongW(window, GWL_STYLE), GetWindowLongW(window, GWL_EXSTYLE),
                           minWidth, minHeight);
}

}  // namespace CORE
