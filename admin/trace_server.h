/// The queue "TraceServer": a tool sends "Listen", and each log line of the process comes back as a fragment.
///
/// The log calls in from any thread and under any lock, so the listeners have a lock of their own, under which nothing
/// is sent and no other lock is taken.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>
#include <relaymesh/work_item.h>

#include <vector>

#include "libs/common/process_wide.h"

namespace CORE {

struct TraceListeners {
    struct Listener {
        Ref<WorkItem> request;  ///< A kept "Listen".
        int lowestLevel;
    };

    corecritsec lock;
    std::vector<Listener> listeners;
    /// Set while somebody listens to the machine's node manager. Opened when the process is first listened to.
    Ref<coreevent> traceActiveEvent;
};

extern ProcessWide<TraceListeners> g_traceListeners;

/// Adds the worker; part of `Relaymesh::Ready`.
void registerTraceServer();

}  // namespace CORE
