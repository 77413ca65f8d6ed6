/// The registry watcher behind `sysconfig_watch`.
#pragma once

#include <relaymesh/corethread.h>
#include <relaymesh/sysconfig.h>

#include "libs/common/runtime/condition.h"
#include "libs/common/runtime/watch_location.h"

#include <exception>
#include <list>
#include <map>
#include <memory>

namespace CORE {

/// The watcher's lock is never held while a settings object is locked or notified, so an object may be registered
/// under any settings lock. Instead, each notification is on record while it lasts, and `remove` waits for it.
/// A location is shared with whoever waits on its event, which is therefore never closed under a wait.
class _configWatcher {  // NOLINT(bugprone-reserved-identifier)
public:
    bool add(sysconfig& settings);
    void remove(sysconfig& settings);
    void poll(sysconfig& settings);
    void switchOff(bool off);
    void resume();

private:
    using Location = std::shared_ptr<configWatchLocation>;

    struct Delivery {
        const sysconfig* settings;
        DWORD threadId;
    };

    /// What one scan has to say, and who hears of a failing `changed`.
    struct Scan {
        bool rethrow = false;  ///< The first exception goes to the caller of `get` rather than to the log.
        std::exception_ptr exception = nullptr;
        WatchNotes notes = {};
    };

    // Called with the lock held.
    bool prepare(WatchNotes& notes);
    static bool stopAtShutdown();
    bool registerLocation(const wstr& path, sysconfig& settings, WatchNotes& notes);
    void unregister(sysconfig& settings);
    void wakeThread();
    [[nodiscard]] bool threadWanted() const;

    void stop();
    void run();
    std::vector<Location> locationsToWaitFor();
    Location takeSignalled(const sysconfig& settings);
    void scan(configWatchLocation& location, Scan& scan);
    static void compareValues(sysconfig& settings, const wstr& path, Scan& scan);
    static void notify(sysconfig& settings, const wstr& name, const wstr& value, Scan& scan);

    corecritsec lock_;
    std::atomic<bool> off_ = false;
    bool stopped_ = false;
    bool threadRunning_ = false;
    UniqueHandle control_;  ///< Tells the thread to look again. Made by the first `add`.
    std::map<std::wstring, Location> locations_;
    std::map<const sysconfig*, std::vector<Location>> registrations_;  ///< The plain location, then the policy copy.
    std::list<Delivery> deliveries_;
    Condition delivered_;
};

}  // namespace CORE
