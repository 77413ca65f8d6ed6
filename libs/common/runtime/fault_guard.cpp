#include "libs/common/runtime/fault_guard.h"

#include "libs/common/runtime/hooks.h"

namespace CORE {

namespace {

/// The structured exception that carries a C++ exception.
constexpr DWORD kCppException = 0x20474343;

/// A fault in the system's own core (ntdll, which also reports a damaged heap) may have left its heap or loader lock
/// held: going on after it hangs the process or spreads the damage, so it goes on to the crash report instead.
bool faultedInSystemCore(const EXCEPTION_RECORD& record) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(record.ExceptionAddress), &module) &&
           module == GetModuleHandleW(L"ntdll.dll");
}

/// The code is saved here because the handler can no longer read it.
int filterFault(EXCEPTION_POINTERS* pointers, DWORD& code) {
    const DWORD raised = pointers->ExceptionRecord->ExceptionCode;
    if (raised == kCppException) return EXCEPTION_CONTINUE_SEARCH;
    if (g_runtimeHooks.translateFault) g_runtimeHooks.translateFault(raised, pointers);
    if (raised == EXCEPTION_STACK_OVERFLOW || faultedInSystemCore(*pointers->ExceptionRecord)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    code = raised;
    return EXCEPTION_EXECUTE_HANDLER;
}

/// The compiler guards only calls, so the block holds nothing else and nothing may be inlined into it.
[[clang::noinline, clang::optnone]] bool completes(void (*function)(void*), void* context, DWORD& code) {
    __try {
        function(context);
    } __except (filterFault(static_cast<EXCEPTION_POINTERS*>(_exception_info()), code)) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<DWORD> guardFaults(void (*function)(void* context), void* context) {
    DWORD code = 0;
    if (completes(function, context, code)) return std::nullopt;
    return code;
}

}  // namespace CORE
