/// One watched registry key.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/unique.h"

#include <vector>

namespace CORE {

class sysconfig;

/// Log lines that are held back until no lock is held. Those that begin with "error" are errors, the rest traces.
class WatchNotes {
public:
    void add(wstr line) { lines_.push_back(std::move(line)); }
    /// Makes errors of all the lines, as they explain a failure.
    void escalate() noexcept { escalated_ = true; }
    void log() const;

private:
    std::vector<wstr> lines_;
    bool escalated_ = false;
};

/// Guarded by the watcher's lock, except that `path` and `event` never change.
class configWatchLocation {
public:
    explicit configWatchLocation(wstr path) : path_(std::move(path)) {}

    /// Creates the event and arms it for the first time.
    [[nodiscard]] bool open(WatchNotes& notes);

    /// Asks for the event to be set at the next change of the key or, while that does not exist, of its nearest
    /// existing ancestor.
    bool arm(WatchNotes& notes);

    [[nodiscard]] const wstr& path() const noexcept { return path_; }
    [[nodiscard]] HANDLE event() const noexcept { return event_.get(); }

    /// In the order of their registration.
    std::vector<sysconfig*> watchers;

private:
    LSTATUS openDeepestKey();

    wstr path_;
    UniqueHandle event_;
    UniqueKey key_;
    wstr missing_;  ///< The sub-key of `key_` that leads on to the watched key; empty when `key_` is that key.
};

}  // namespace CORE
