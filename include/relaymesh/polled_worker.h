/// PolledWorker, through which a host runs the messages of a `kWorkerPolled` worker on a thread of its own.
///
/// Layer: workers
/// Ownership: an attached poller holds a reference on its worker until it is destroyed, also when that is removed.
/// Threading: attach before any thread polls; then several may, and each takes a different message.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coresync.h>

namespace CORE {

class Worker;

class RMX_API PolledWorker {
public:
    PolledWorker() = default;

    /// Copies are shallow: of an attached poller and its copy only one may be destroyed.
    PolledWorker(const PolledWorker&) = default;
    PolledWorker& operator=(const PolledWorker&) = default;

    /// Waits for a `notif` on another thread. By then a derived part is gone, so remove the worker first.
    virtual ~PolledWorker();

    /// A message has come to an empty list: poll until there is none. Runs on the thread that queued it.
    virtual void notif();

    /// False unless `name` is a polled worker.
    bool attach(const wchar_t* name);

    /// Handles one waiting message on this thread; false when none waits. If it takes one, and only then, it first
    /// releases the caller's hold on `lock`.
    bool poll(corecritsec* lock = nullptr);

private:
    void letGo();

    Worker* worker_ = nullptr;
};

}  // namespace CORE
