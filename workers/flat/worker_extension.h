#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/polled_worker.h>
#include <relaymesh/rmx.h>
#include <relaymesh/work_item.h>

namespace CORE {

/// The callbacks of a flat worker, in the plain form or in the one with a context. Any may be null.
struct WorkerCallbacks {
    WorkerRequestCallback request = nullptr;
    WorkerBroadcastCallback broadcast = nullptr;
    WorkerAbortCallback abort = nullptr;
    void* context = nullptr;
    WorkerRequestCallbackEx requestEx = nullptr;
    WorkerBroadcastCallbackEx broadcastEx = nullptr;
    WorkerAbortCallbackEx abortEx = nullptr;
};

/// The extension data of a worker that was added through the flat interface, and its poller.
class WorkerExtension final : public coreref, public PolledWorker {
public:
    WorkerExtension(const wchar_t* name, const WorkerCallbacks& callbacks) : name{name}, callbacks{callbacks} {}

    static WorkerExtension& of(const WorkItem& item) { return static_cast<WorkerExtension&>(*item.GetExtensionData()); }

    void notif() override;

    const wstr name;
    const WorkerCallbacks callbacks;
};

/// Makes the items of such a worker, which call its callbacks.
WorkItem* MyWorkItemFactory();

}  // namespace CORE
