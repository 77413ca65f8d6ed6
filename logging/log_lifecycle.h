/// What the library's entry point and the framework's shutdown tell the log.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Makes the file name of `module`, without its extension, the default log module name. For process attach, before
/// other threads can log.
void setDefaultLogModule(HMODULE module);

/// The framework is shutting down: from now on a new log file gets no header lines.
void suppressLogHeaders();

}  // namespace CORE
