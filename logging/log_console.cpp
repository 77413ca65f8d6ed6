#include "logging/log_console.h"

#include <relaymesh/corestatic.h>
#include <relaymesh/product.h>

#include <atomic>
#include <cstdio>

#include "logging/log_switches.h"

namespace CORE {
namespace {

constinit std::atomic<bool> g_attachTried = false;
constinit std::atomic<HANDLE> g_borrowedConsole = nullptr;

void borrowParentConsole() {
    if (GetConsoleWindow() || (GetInstRole().GetType() & InstRoleClient) != 0) return;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) g_borrowedConsole = GetStdHandle(STD_OUTPUT_HANDLE);
}

}  // namespace

void writeConsoleLine(const wchar_t* text) {
    if (!g_logSwitches.console) return;
    if (!tearingDown() && !g_attachTried.exchange(true)) borrowParentConsole();

    const mstr bytes = wstr::to_mstr(text);
    if (const HANDLE console = g_borrowedConsole) {
        DWORD written = 0;
        WriteConsoleA(console, bytes.c_str(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    std::printf("%s", bytes.c_str());
    std::fflush(stdout);
}

void releaseConsole() {
    if (!g_borrowedConsole.exchange(nullptr)) return;
    INPUT_RECORD press{.EventType = KEY_EVENT};
    press.Event.KeyEvent = {.bKeyDown = TRUE,
                            .wRepeatCount = 1,
                            .wVirtualKeyCode = VK_RETURN,
                            .wVirtualScanCode = VK_RETURN,
                            .uChar = {L'\r'}};
    DWORD written = 0;
    WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &press, 1, &written);
    FreeConsole();
}

}  // namespace CORE
