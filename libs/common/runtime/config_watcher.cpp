/*
 * Keeps registry locations armed and tells the settings objects registered on them when a value
 * differs from the one they hold. `add` files an object under its path, and under the policy copy
 * if it wants one, and starts a thread that waits on the events of all locations. A signal leads
 * through `scan`, `compareValues` and `notify` to the object's `changed`. While watching is
 * switched off, `poll` takes the same path on the caller's thread. The maps, flags and delivery
 * records are guarded by `lock_`, which `scan` drops around each object's comparison.
 */
#include "libs/common/runtime/config_watcher.h"

#include <relaymesh/corelogger.h>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/process_objects.h"
#include "libs/common/runtime/restart.h"
#include "libs/common/scope_exit.h"

#include <algorithm>

namespace CORE {

constinit ProcessWide<_configWatcher> g_configWatcher;

namespace {

/// One wait holds the control event and this many others.
constexpr size_t kMaxLocations = MAXIMUM_WAIT_OBJECTS - 1;

/// HIVE\first\rest becomes hive\first\policies\rest.
wstr policyCopyOf(const wstr& path) {
    // For example, hklm\software\acme\app gives hklm\software\policies\acme\app. The result is in
    // lower case, as the plain path is in `add`, because the location map compares its keys
    // exactly.
    const wstr key = wstr::dropFirstPath(path);
    wstr copy = wstr::firstPath(path) + L"\\" + wstr::firstPath(key) + L"\\Policies\\" + wstr::dropFirstPath(key);
    return copy.toLower();
}

}  // namespace

bool sysconfig_watch::add(sysconfig* settings) {
    return !tearingDown() && g_configWatcher->add(*settings);
}

// Removal may have to wait for a notification on another thread, so it is skipped altogether where
// waiting is not allowed.
void sysconfig_watch::remove(sysconfig* settings) {
    if (!mustNotWait() && settings->watched()) g_configWatcher->remove(*settings);
}

void sysconfig_watch::changed(sysconfig* settings) {
    if (settings->watched() && !tearingDown()) g_configWatcher->poll(*settings);
}

void sysconfig_watch::no_watch(bool off) {
    if (!tearingDown()) g_configWatcher->switchOff(off);
}

void resumeConfigWatcher() {
    g_configWatcher->resume();
}

// The path and the policy flag are copied under the object's own lock, before the watcher's lock
// is asked for. An object that is already watched is left as it is and counts as added.
bool _configWatcher::add(sysconfig& settings) {
    coresync lock{settings.lock_};
    const wstr path = settings.keyPath_.toLower();
    const bool policy = settings.policy_;

    lock.lock(lock_);
    if (settings.watched_) return true;
    WatchNotes notes;
    const bool added = prepare(notes) && registerLocation(path, settings, notes) &&
                       (!policy || registerLocation(policyCopyOf(path), settings, notes));
    if (added) {
        settings.watched_ = true;
        wakeThread();
    } else {
        // The plain location may have been registered before the policy copy failed, so both are
        // undone and the object is never left half watched.
        unregister(settings);
        notes.escalate();
    }
    lock.unlock();

    notes.log();
    return added;
}

// The first call makes the control event and asks to be stopped at shutdown; later calls just
// report whether the watcher is stopped. If either step fails the watcher counts as stopped, and
// further calls fail at once until `resume` clears that.
bool _configWatcher::prepare(WatchNotes& notes) {
    if (stopped_ || control_) return !stopped_;
    // The event resets itself and starts unsignalled. A wake that comes while the thread is busy
    // stays set until its next wait.
    control_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!control_) notes.add(L"SysConfig START FAILED: cannot create event");
    stopped_ = !control_ || !stopAtShutdown();
    return !stopped_;
}

bool _configWatcher::stopAtShutdown() {
    return corerunnable_addExitCallback([] { g_configWatcher->stop(); });
}

bool _configWatcher::registerLocation(const wstr& path, sysconfig& settings, WatchNotes& notes) {
    if (locations_.size() >= kMaxLocations) {
        notes.add(wstr(L"configWatch: maximum watchers ") << locations_.size() << L" already started");
        return false;
    }
    auto entry = locations_.find(path.c_str());
    if (entry == locations_.end()) {
        auto location = std::make_shared<configWatchLocation>(path);
        // A location enters the map only once it is open, so a failed attempt leaves nothing to
        // undo here.
        if (!location->open(notes)) return false;
        entry = locations_.emplace(path.c_str(), std::move(location)).first;
    }
    // The link is kept in both directions: `scan` goes from a location to its objects,
    // `unregister` and `takeSignalled` from an object to its locations.
    entry->second->watchers.push_back(&settings);
    registrations_[&settings].push_back(entry->second);
    return true;
}

// Unregistering comes first, so that no scan can begin another delivery to the object; then the
// deliveries under way are waited for. Deliveries on the calling thread don't count, since a
// `changed` that removes its own object would otherwise wait for itself.
void _configWatcher::remove(sysconfig& settings) {
    const coresync lock{lock_};
    settings.watched_ = false;
    unregister(settings);
    delivered_.wait(lock_, INFINITE, [&] {
        return std::ranges::none_of(deliveries_, [&](const Delivery& delivery) {
            return delivery.settings == &settings && delivery.threadId != GetCurrentThreadId();
        });
    });
}

void _configWatcher::unregister(sysconfig& settings) {
    const auto registration = registrations_.extract(&settings);
    if (!registration) return;
    for (const Location& location : registration.mapped()) {
        std::erase(location->watchers, &settings);
        // The extracted registration still shares ownership of the location, so the path stays
        // valid while its map entry is erased.
        if (location->watchers.empty()) locations_.erase(location->path().c_str());
    }
    wakeThread();
}

// Switching off makes a running thread end at its next look; switching on starts one if there are
// locations. `off_` is atomic because `poll` reads it without the lock.
void _configWatcher::switchOff(bool off) {
    const coresync lock{lock_};
    off_ = off;
    wakeThread();
}

void _configWatcher::stop() {
    const coresync lock{lock_};
    stopped_ = true;
    wakeThread();
}

// Asks again to be stopped at shutdown and stays stopped if that is refused. Without a control
// event there is nothing to stop yet, so the flag is just cleared and the next `add` can try to
// make one.
void _configWatcher::resume() {
    const coresync lock{lock_};
    if (!stopped_) return;
    // The locations stayed armed, so a change that came while nobody waited is still signalled.
    stopped_ = control_ && !stopAtShutdown();
    wakeThread();
}

bool _configWatcher::threadWanted() const {
    return !stopped_ && !off_ && !locations_.empty() && !tearingDown();
}

// A running thread is signalled even when it should end, because it decides that itself in
// `locationsToWaitFor`. If a start fails the flag stays false, and the next wake tries again.
void _configWatcher::wakeThread() {
    if (threadRunning_) {
        SetEvent(control_.get());
    } else if (threadWanted()) {
        // A runnable of its own for each thread, so that one that is still winding down is not in the way.
        threadRunning_ = corerun_startThread(
            "configWatcher", [](void* self) { static_cast<_configWatcher*>(self)->run(); }, this, noThreadWrapper());
    }
}

/// None when the thread is to end, which it is then taken to have done.
std::vector<_configWatcher::Location> _configWatcher::locationsToWaitFor() {
    // The decision and the flag change under one hold of the lock. A later `wakeThread` therefore
    // either signals a thread that will still wait or starts a new one, and no wake is lost in
    // between.
    const coresync lock{lock_};
    threadRunning_ = threadWanted();
    std::vector<Location> locations;
    if (threadRunning_) {
        for (const auto& [path, location] : locations_) locations.push_back(location);
    }
    return locations;
}

void _configWatcher::run() {
    for (auto locations = locationsToWaitFor(); !locations.empty(); locations = locationsToWaitFor()) {
        // The control event takes index 0, which shifts the locations by one: result 2 means
        // `locations[1]`.
        std::vector<HANDLE> events{control_.get()};
        for (const Location& location : locations) events.push_back(location->event());

        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
        if (result >= events.size()) {
            // Read before the lock is taken, which might replace the thread's last error.
            const DWORD error = GetLastError();
            coresync lock{lock_};
            // Without this, later wakes would signal a thread that has gone instead of starting
            // another.
            threadRunning_ = false;
            lock.unlock();
            corelogger::error(L"configWatch: WaitForMultipleObjects FAILED, res=%u, error=%s", result,
                              wstr::formatError(error).c_str());
            return;
        }
        if (result == WAIT_OBJECT_0 || tearingDown()) continue;

        // The wait has consumed the signal, so the change is delivered even if watching has just been switched off.
        Scan outcome;
        scan(*locations[result - 1], outcome);
        outcome.notes.log();
    }
}

/// The first of the object's locations that has a change pending, whose signal is thereby consumed; or null.
_configWatcher::Location _configWatcher::takeSignalled(const sysconfig& settings) {
    const coresync lock{lock_};
    const auto registration = registrations_.find(&settings);
    if (registration == registrations_.end()) return nullptr;
    // At most one location is taken per call; if the policy copy is signalled too, it stays so for
    // the next poll.
    for (const Location& location : registration->second) {
        if (WaitForSingleObject(location->event(), 0) == WAIT_OBJECT_0) return location;
    }
    return nullptr;
}

void _configWatcher::poll(sysconfig& settings) {
    // Notifying takes other objects' locks, and under a settings lock that could close a cycle.
    if (!off_ || sysconfig::Lock::anyHeldByThisThread()) return;
    const Location location = takeSignalled(settings);
    if (!location) return;

    // The exception is held back until the other objects have been notified and the notes logged,
    // and only then reaches the caller.
    Scan outcome{.rethrow = true};
    scan(*location, outcome);
    outcome.notes.log();
    if (outcome.exception) std::rethrow_exception(outcome.exception);
}

void _configWatcher::scan(configWatchLocation& location, Scan& scan) {
    coresync lock{lock_};
    // The last object may have been removed between the wait and this lock.
    if (location.watchers.empty()) return;
    // Before reading, so that a change made during the scan is signalled again.
    location.arm(scan.notes);

    // The loop runs over a copy, because the list can change while the lock is dropped. An object
    // removed meanwhile may no longer exist, so its pointer is only looked up, not followed,
    // before the delivery is recorded.
    for (sysconfig* settings : std::vector(location.watchers)) {
        if (std::ranges::count(location.watchers, settings) == 0) continue;
        // Recorded before the lock is dropped, so that `remove` can't miss it. A list keeps this
        // iterator valid while other threads add and erase records.
        const auto delivery = deliveries_.insert(deliveries_.end(), {settings, GetCurrentThreadId()});
        lock.unlock();
        // Runs on an exception too: the lock is taken back, the record goes and waiting removers
        // look again.
        const ScopeExit finished{[&] {
            lock.lock();
            deliveries_.erase(delivery);
            delivered_.notifyAll();
        }};
        compareValues(*settings, location.path(), scan);
    }
}

// The event tells only that something at the location changed, so every entry is read again and
// compared. An object without entries is told once, with an empty name and value. Its lock is held
// throughout, also during `changed`.
void _configWatcher::compareValues(sysconfig& settings, const wstr& path, Scan& scan) {
    const coresync lock{settings.lock_};
    if (settings.entries_.empty()) {
        scan.notes.add(wstr::printf(L"sysconfig: changed path '%s'", path.c_str()));
        notify(settings, {}, {}, scan);
        return;
    }
    // By index and with copies, because `changed` may rebuild the entries.
    for (size_t i = 0; i < settings.entries_.size(); ++i) {  // NOLINT(modernize-loop-convert)
        const wstr value = settings.read(settings.entries_[i]);
        if (value == settings.entries_[i].value) continue;
        const wstr name = settings.entries_[i].name;
        scan.notes.add(wstr::printf(L"sysconfig: changed value, path '%s', name '%s', new value '%s'", path.c_str(),
                                    name.c_str(), value.c_str()));
        notify(settings, name, value, scan);
    }
}

void _configWatcher::notify(sysconfig& settings, const wstr& name, const wstr& value, Scan& scan) {
    // Only the first exception is kept for the caller. Later ones, and all those on the watcher
    // thread, end up as a note, so that one failing object doesn't keep the others from being
    // told.
    if (scan.rethrow && !scan.exception) {
        try {
            settings.changed(name, value);
        } catch (...) {
            scan.exception = std::current_exception();
        }
    } else if (!runGuarded([&] { settings.changed(name, value); })) {
        scan.notes.add(L"error in sysconfig: EXCEPTION in changed callback");
    }
}

}  // namespace CORE
