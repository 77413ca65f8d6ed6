#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

/// The thread's last error, as a log line shows it.
[[nodiscard]] inline wstr lastErrorText() {
    return wstr::formatError(GetLastError());
}

}  // namespace CORE
