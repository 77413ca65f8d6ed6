#pragma once

#include "workers/worker.h"

namespace CORE {

/// Opens the worker's message file and starts the thread that replays it once it is woken. Null on failure.
Ref<PersistentData> StartPersistentData(Worker& worker);

}  // namespace CORE
