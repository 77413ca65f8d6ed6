/// The events on which senders wait. A few are kept, so that a request does not cost a new kernel object.
#pragma once

#include <relaymesh/coresync.h>

#include <array>

#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

struct WaitEventPool {
    static constexpr size_t kCapacity = 8;

    corecritsec lock;
    std::array<HANDLE, kCapacity> events{};
    size_t count = 0;
};

extern ProcessWide<WaitEventPool> g_waitEvents;

/// A manual-reset event that is not set, and that shutdown sets; null when none can be created.
HANDLE AcquireWaitEvent();

void ReleaseWaitEvent(HANDLE event);

/// Closes the events that are kept. For the end of a shutdown.
void FreeWaitEventPool();

using WaitEvent = Unique<HANDLE, ReleaseWaitEvent>;

}  // namespace CORE
