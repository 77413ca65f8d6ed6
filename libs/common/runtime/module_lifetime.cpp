#include "libs/common/runtime/module_lifetime.h"

#include <relaymesh/corestatic.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace CORE {

constinit std::atomic<bool> corestatic_deconstructed = false;

corestatic::~corestatic() {
    beginTeardown();
}

HMODULE thisModule() noexcept {
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

void beginTeardown() noexcept {
    corestatic_deconstructed = true;
}

bool mustNotWait() noexcept {
    if (RtlDllShutdownInProgress()) beginTeardown();
    return tearingDown();
}

void pinModule() noexcept {
    static constinit std::atomic<bool> pinned = false;
    if (pinned) return;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&pinned), &module)) {
        pinned = true;
    }
}

}  // namespace CORE
