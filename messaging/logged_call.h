/// How a pool thread survives what it calls.
#pragma once

#include <relaymesh/log.h>

#include "libs/common/runtime/fault_guard.h"

namespace CORE {

/// Calls `work()`. An exception or a fault that ends it is logged as `complaint`, with the error's text if it has one.
template <class Work>
void callLoggingFailure(const wchar_t* complaint, Work work) noexcept {
    const bool accountedFor = runGuarded([&] {
        try {
            work();
        } catch (const coreException& e) {
            SysMessage(kError, L"%s, error %s", complaint, wstr(e));
        }
    });
    if (!accountedFor) SysMessage(kError, L"%s", complaint);
}

}  // namespace CORE
