/// Who may register a queue with the machine's node manager, and who may change one that is registered.
///
/// Any local user may ask for these operations, so they examine their sender themselves. A request that names a first
/// sender has two, and both must pass: that name is only what the peer of the channel wrote. Requests of this process,
/// and all requests to other processes than the machine's node manager, pass. A refusal is logged.
#pragma once

#include <relaymesh/corestrmap.h>
#include <relaymesh/coresync.h>
#include <relaymesh/work_item.h>

#include "libs/common/process_wide.h"

namespace CORE {

class Worker;

/// The queues that only one executable may register. Read at the first check, and constant from then on.
struct SecuredQueues {
    corecritsec loadLock;
    bool loaded = false;
    corestrmap<wchar_t> ownerByName{false};
    corestrmap<wchar_t> ownerBySessionPrefix{false};
};

extern ProcessWide<SecuredQueues> g_securedQueues;

/// Whether the sender of `request` may register the queue `name`.
[[nodiscard]] bool passesSecuredCheck(const WorkItem& request, const wstr& name);

/// Whether the sender of `request` is the process that registered `worker`.
[[nodiscard]] bool passesOwnerCheck(const WorkItem& request, const Worker& worker);

/// The owner check, which a developer's machine waives for pausing and resuming.
[[nodiscard]] bool mayPauseAndResume(const WorkItem& request, const Worker& worker);

}  // namespace CORE
