/// The named events by which a shared-memory server tells the processes that wait for it that it has come up.
#pragma once

#include "libs/common/unique.h"

namespace CORE {

/// Create or open the event. Null, after a line in the log, on failure.
[[nodiscard]] UniqueHandle OpenNodeManagerStartSignal();
[[nodiscard]] UniqueHandle OpenClientServerStartSignal();

/// Sets the event of the server that this process is, if it is one.
void signalServerStartEvent();

}  // namespace CORE
