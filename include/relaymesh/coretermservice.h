/// Tells its owner when watched processes end.
///
/// Layer: common
/// Ownership and threading: reference counted; each watch thread holds a reference, and `stop` takes the owner's.
/// `terminated` runs on a watch thread with no lock held, possibly on several at once, and may call `watch`.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>
#include <relaymesh/coresync.h>

#include <set>
#include <vector>

namespace CORE {

class _coretermThread;  // NOLINT(bugprone-reserved-identifier)

class RMX_API coretermservice : public coreref {
public:
    coretermservice();
    ~coretermservice() override;

    /// Called once for each watched process that has ended.
    virtual void terminated(unsigned long pid) = 0;

    /// Starts watching; a process that is already watched is accepted and still reported once. `process`, when
    /// given, needs SYNCHRONIZE access and becomes the service's to close, unless the service has been stopped.
    /// A failure is logged.
    bool watch(unsigned long pid, HANDLE process = nullptr);

    /// Ends all watching and releases the caller's reference. Returns what `Release` returns.
    long stop();

private:
    friend class _coretermThread;

    _coretermThread* startWatchThread();

    std::set<unsigned long> watched_;
    std::vector<_coretermThread*> threads_;
    bool stopped_ = false;
    corecritsec lock_;  ///< Also guards the threads' process lists.
};

}  // namespace CORE
