/// A condition variable for `corecritsec`: waiting and waking without a kernel object.
#pragma once

#include <relaymesh/coresync.h>

#include "libs/common/runtime/deadline.h"

namespace CORE {

/// A waiter holds the lock, any number of times; the wait gives up all of its holds and takes them back.
/// Once the teardown flag is set nothing waits.
class Condition {
public:
    constexpr Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    /// One wait, which may end for no reason. False after a time-out and during teardown.
    bool wait(corecritsec& lock, DWORD ms = INFINITE) noexcept;

    /// Waits until `ready()`, which is evaluated under the lock, or for `ms`. Returns its last answer.
    template <class Predicate>
    bool wait(corecritsec& lock, DWORD ms, Predicate ready) {
        const Deadline deadline{ms};
        while (!ready()) {
            const DWORD remaining = deadline.remaining();
            if (remaining == 0 || tearingDown()) return false;
            wait(lock, remaining);
        }
        return true;
    }

    /// The lock need not be held.
    void notifyOne() noexcept {
        if (!tearingDown()) WakeConditionVariable(&variable_);
    }
    void notifyAll() noexcept {
        if (!tearingDown()) WakeAllConditionVariable(&variable_);
    }

private:
    CONDITION_VARIABLE variable_{};
};

}  // namespace CORE
