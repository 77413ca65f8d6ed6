/// Waiting for a worker to be installed: by a thread of this process, or by a kept work item on behalf of a peer.
/// None of these functions may be called under the main lock.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coretimer.h>
#include <relaymesh/ref.h>
#include <relaymesh/work_item.h>

#include "libs/common/unique.h"

namespace CORE {

/// Called just before an asker whose worker has come is answered, on the thread that ended its wait.
using InstalledCallback = void (*)(WorkItem& asker);

/// One pending wait. Whoever takes the record of an asker off the framework's list is the one who answers it.
struct WorkerWaitInfo final : coretimer {
    /// The asker's time is up.
    bool TimerCallback() override;

    wstr name;
    UniqueHandle event;   ///< Of a waiting thread.
    Ref<WorkItem> asker;  ///< Otherwise. Guarded by the main lock.
    bool prefixMatch = false;
    InstalledCallback onInstalled = nullptr;
};

/// Whether a worker of this process's table exists and is not paused, waiting up to `timeoutMs` for that.
///
/// With an `asker` nothing blocks: where a wait is needed the item is kept, the result is false, and the item is
/// answered when the wait ends. With `prefixMatch` the asker gets a fragment for each worker, present or future, whose
/// name begins with `name`, and Error when its time is up.
[[nodiscard]] bool IsWorkerInstalledImpl(const wstr& name, unsigned long timeoutMs, WorkItem* asker = nullptr,
                                         bool prefixMatch = false, InstalledCallback onInstalled = nullptr);

/// The worker `name` was installed or resumed (true), or removed (false).
void SignalWorkerWaiters(const wstr& name, bool result);

/// For an asker's `AbortHandler`: ends its wait, if it has one, and stops the item.
void abortWorkerWait(const WorkItem& asker);

/// At shutdown: every asker is answered Error.
void endWorkerWaits();

}  // namespace CORE
