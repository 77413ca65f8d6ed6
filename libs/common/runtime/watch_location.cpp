/*
 * Watches one registry key through an event, even while the key does not exist. `open` creates the
 * event and calls `arm`, which opens the key or its nearest existing ancestor and asks for a
 * notification. A notification fires once, so `arm` is needed again after each change. Messages
 * are collected in `WatchNotes` and written by `log`.
 */
#include "libs/common/runtime/watch_location.h"

#include <relaymesh/corelogger.h>

namespace CORE {

namespace {

/// Without the last flag a notification would end with the thread that asked for it.
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                                REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC;

// Naming the 64-bit view makes 32-bit and 64-bit processes watch the same key.
constexpr REGSAM kKeyAccess = KEY_QUERY_VALUE | KEY_NOTIFY | KEY_WOW64_64KEY;

bool fail(WatchNotes& notes, const wchar_t* format, const wstr& path, LSTATUS error) {
    notes.add(wstr::printf(format, path.c_str(), wstr::formatError(static_cast<DWORD>(error)).c_str()));
    return false;
}

}  // namespace

void WatchNotes::log() const {
    const wstr errorMark = L"error";
    for (const wstr& line : lines_) {
        const bool error = escalated_ || line.left(errorMark.length()).equalsi(errorMark);
        // The line goes in as an argument, so a percent sign in a path is not taken for a format.
        corelogger::log(nullptr, error ? corelogger::levelError : corelogger::levelTrace, L"%s", line.c_str());
    }
}

bool configWatchLocation::open(WatchNotes& notes) {
    // The event resets itself, so one signal releases one wait.
    event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event_) {
        return fail(notes, L"error in configWatch: cannot create event for %s, %s", path_,
                    static_cast<LSTATUS>(GetLastError()));
    }
    notes.add(wstr::printf(L"sysconfig: add watch of location '%s'", path_.c_str()));
    return arm(notes);
}

bool configWatchLocation::arm(WatchNotes& notes) {
    for (bool retried = false;; retried = true) {
        if (const LSTATUS error = openDeepestKey()) {
            return fail(notes, L"error in configWatch: cannot open path %s, %s", path_, error);
        }
        // Sub-trees are not watched, but the filter reports a direct sub-key being created, which
        // is how an ancestor reveals the missing key. The call returns at once and the event is
        // set later.
        const LSTATUS error = RegNotifyChangeKeyValue(key_.get(), FALSE, kNotifyFilter, event_.get(), TRUE);
        if (error == ERROR_SUCCESS) break;
        // The key may be deleted between opening and registering. One retry then finds the nearest
        // ancestor that is left; a second such failure is reported.
        if (error != ERROR_KEY_DELETED || retried) {
            return fail(notes, L"error in configWatch: cannot register for watch of %s, Error: %s", path_, error);
        }
        notes.add(L"RegNotifyChangeKeyValue return ERROR_KEY_DELETED, retrying");
    }

    // A deeper key that appeared before the notification was in place would go unnoticed: look again at once.
    if (UniqueKey deeper;
        !missing_.empty() && RegOpenKeyExW(key_.get(), missing_, 0, kKeyAccess, deeper.put()) == ERROR_SUCCESS) {
        SetEvent(event_.get());
    }
    return true;
}

LSTATUS configWatchLocation::openDeepestKey() {
    key_.reset();
    missing_.clear();
    wstr key;
    wstr lastPart;
    const HKEY hive = wstr::splitRegPath(path_, key, lastPart);
    if (!hive) return ERROR_PATH_NOT_FOUND;
    key = key.empty() ? lastPart : key + L"\\" + lastPart;

    while (true) {
        const LSTATUS error = RegOpenKeyExW(hive, key, 0, kKeyAccess, key_.put());
        const size_t cut = key.view().rfind(L'\\');
        // Any error leads on to the parent, not just a missing key. The error is returned once no
        // parent is left below the hive.
        if (error == ERROR_SUCCESS || cut == wstr::npos) return error;
        // For `A\B\C` with only `A` present, this becomes `C` and then `B`; `A` is opened, and `B`
        // is the sub-key to wait for.
        missing_ = key.substr(cut + 1);
        key = key.left(cut);
    }
}

}  // namespace CORE
