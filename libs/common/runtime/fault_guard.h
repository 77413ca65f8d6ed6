/// The one guard against machine faults, which `catch (...)` does not see.
///
/// A fault abandons the frames between it and the guard without running their destructors, so place the guard
/// directly around the foreign call, inside your own locks and owners. Every fault is first shown to
/// `g_runtimeHooks.translateFault`. A stack overflow is never recovered from, nor is a fault inside the system's core
/// (ntdll, which may hold its heap or loader lock, and reports a damaged heap): those end in the crash report.
#pragma once

#include <relaymesh/api.h>

#include <optional>

namespace CORE {

/// Calls `function(context)`. Returns the code of the structured exception that ended it, if one did.
[[nodiscard]] std::optional<DWORD> guardFaults(void (*function)(void* context), void* context);

/// Calls `work()`. Returns the code of the structured exception that ended it, if one did; C++ exceptions pass.
template <class Work>
[[nodiscard]] std::optional<DWORD> guardFaults(Work work) {
    return guardFaults([](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

/// The catch-all: calls `work()` and returns false when an exception of any kind, or a fault, ended it.
template <class Work>
bool runGuarded(Work&& work) noexcept {
    try {
        return !guardFaults([&work] { work(); });
    } catch (...) {
        return false;
    }
}

}  // namespace CORE
