/// Settings: a fixed set of named values under one registry key, with defaults in code, an optional group-policy
/// override, and notification of changes.
///
/// Layer: common
/// Ownership and threading: an object may be used from any thread. `changed` runs under the object's own lock, on
/// the "configWatcher" thread or, while watching is off, inside somebody's `get`. A subclass that overrides it
/// calls `cleanup` first thing in its destructor. `cleanup` and `init` wait for a `changed` that another thread is
/// about to deliver, so neither may be called on a watched object with its lock held.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrmap.h>
#include <relaymesh/coresync.h>

#include <atomic>
#include <vector>

namespace CORE {

class RMX_API sysconfig {
public:
    sysconfig();
    /// The empty object followed by `init`.
    sysconfig(const wchar_t* keyPath, const corestrmap<wchar_t>& defaults, bool watch, bool policy);
    sysconfig(const sysconfig&) = delete;
    sysconfig& operator=(const sysconfig&) = delete;
    virtual ~sysconfig();

    /// Stops watching and empties the object.
    virtual void cleanup();

    /// Starts afresh on `keyPath` (HIVE\key) and reads the values that `defaults` names. With `policy` the
    /// group-policy copy of a value wins. An object whose watch is refused works on without notification.
    virtual void init(const wchar_t* keyPath, const corestrmap<wchar_t>& defaults, bool watch, bool policy);

    /// Reads every value again; with `notify`, calls `changed` for each that differs.
    virtual void reload(bool notify);
    /// `reload(true)`.
    virtual void update();

    /// Names ignore case. An unknown name reads as empty.
    virtual wstr get(const wstr& name);
    virtual bool getBool(const wstr& name);
    virtual int getInt(const wstr& name);

    /// Stores the new value, so an override calls this before or after it reacts. An object without named values
    /// hears of any change of its key through two empty texts.
    virtual void changed(const wstr& name, const wstr& value);

    [[nodiscard]] bool watched() const noexcept { return watched_; }
    /// The object's own recursive lock, which a subclass may use for its fields too.
    [[nodiscard]] corecritsec& settingsLock() noexcept { return lock_; }

private:
    friend class sysconfig_watch;
    friend class _configWatcher;  // NOLINT(bugprone-reserved-identifier)

    /// Keeps count of the settings locks that each thread holds: under one, `get` must not notify other objects.
    class RMX_API Lock final : public corecritsec {
    public:
        void lock() override;
        void unlock() override;
        bool trylock() override;
        [[nodiscard]] static bool anyHeldByThisThread() noexcept;
    };

    struct Entry {
        wstr name;
        wstr value;
        wstr defaultValue;
    };

    [[nodiscard]] Entry* find(const wstr& name);
    [[nodiscard]] wstr read(const Entry& entry) const;

    std::vector<Entry> entries_;
    wstr keyPath_;
    Lock lock_;
    std::atomic<bool> watched_ = false;
    bool policy_ = false;
};

/// Keeps registered settings objects current. It can watch 63 keys, and a key that does not exist yet.
class RMX_API sysconfig_watch {
public:
    /// Watches the object's key, and its policy copy if the object reads that. Fails, mostly with a log line, when
    /// a key cannot be watched, and always from a shutdown of the threads until the framework starts again.
    static bool add(sysconfig* settings);
    /// Undoes `add`. Afterwards no other thread is, or will be, notifying the object.
    static void remove(sysconfig* settings);
    /// While watching is off, delivers a pending change of the object's key. Does nothing under a settings lock.
    static void changed(sysconfig* settings);
    /// Switches the watching thread off, or on again.
    static void no_watch(bool off);
};

}  // namespace CORE
