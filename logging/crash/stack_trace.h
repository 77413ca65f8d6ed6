/// From a thread's registers to its stack in words.
#pragma once

#include <relaymesh/corestring.h>

#include "logging/crash/dbg_help.h"

namespace CORE {

/// One line for each frame of the calling thread, from the place that `context` describes outward, and at most 256.
/// Call it under the crash lock.
wstr walkStack(const StackWalkFunctions& dbgHelp, CONTEXT context);

/// The program's path as a report shows it.
wstr programPathForReport();

}  // namespace CORE
