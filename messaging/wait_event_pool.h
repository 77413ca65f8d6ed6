/// The events on which senders wait. A few are kept, so that a request does not cost a new kernel object.
#pragma once

#include <relaymesh/api.h>

#include "libs/common/unique.h"

namespace CORE {

/// A manual-reset event that is not set, and that shutdown sets; null when none can be created.
HANDLE AcquireWaitEvent();

void ReleaseWaitEvent(HANDLE event);

/// Closes the events that are kept. For the end of a shutdown.
void FreeWaitEventPool();

using WaitEvent = Unique<HANDLE, ReleaseWaitEvent>;

}  // namespace CORE
